"""Stand-in for the host package of the review service.

The real host owns its agent runner, service layer, configuration and model
client. This package plays the few pieces the two extension modules need:
``review.models``, ``review.ai_client`` and ``review.agent_names``. The
modules themselves live in ``review/`` beside those, and the built-in agent
definitions in ``agents/`` (the folder ``crewmint`` finds by default).
"""

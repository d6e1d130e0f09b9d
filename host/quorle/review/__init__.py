"""Host modules and the two extension modules ``crewmint`` and ``plyfold``."""

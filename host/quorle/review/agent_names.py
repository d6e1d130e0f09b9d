"""Agent names the host knows."""

# The consolidator's own name, written into every synthesised finding.
TAVI = "tavi"

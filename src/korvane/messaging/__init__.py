"""Stand-in for the companion package ``korvane.messaging``."""

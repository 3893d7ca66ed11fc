"""Stand-in for the companion package ``korvane.api`` of the HIL platform."""

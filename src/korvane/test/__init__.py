"""Stand-in for the companion package ``korvane.test``.

The real package belongs to the HIL platform and checks that a signal comes
from its own capture. This stand-in keeps only what the analysis modules rely
on, with no platform behind it.
"""

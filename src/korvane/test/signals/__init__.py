"""Stand-in for the companion package ``korvane.test.signals``.

The platform package exposes the analysis functions by name (so that wrappers
installed here apply to every caller) and the compiled module ``impl``.
Each name is a plain attribute: assigning to it replaces the function for
every later lookup.
"""

from korvane.test.signals import impl
from korvane.test.signals.impl import find, find_all, find_all_slow, find_edges
from korvane.test.signals.impl import stepinfo

"""Stand-in for the companion package ``korvane.test.signals``.

The platform package exposes the analysis functions by name (so that wrappers
installed here apply to every caller) and the compiled module ``impl``.
Each name is a plain attribute: assigning to it replaces the function for
every later lookup.
"""

from korvane.test.signals import impl
from korvane.test.signals.impl import find, find_all, find_all_slow, find_edges
from korvane.test.signals.impl import (
    assert_analysis,
    assert_follows_reference,
    assert_is_constant,
    assert_is_first_order,
    assert_is_ramp,
    assert_is_step,
    follows_reference,
    is_constant,
    is_first_order,
    is_ramp,
    is_step,
)
from korvane.test.signals.impl import stepinfo

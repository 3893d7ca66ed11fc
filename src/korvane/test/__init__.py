"""Stand-in for the companion package ``korvane.test``.

The real package belongs to the HIL platform and checks that a signal comes
from its own capture. This stand-in keeps only what the analysis modules rely
on, with no platform behind it.
"""


def check_if_internal_capture(signal):
    """Return the signal to analyse for what the caller passed as a signal.

    The platform turns its own capture results into a pandas Series here.
    Without a platform there is nothing to turn: a Series comes back as it
    is, and so does anything else (``find`` hands objects that are not a
    Series to the sample-by-sample search, which only iterates ``items()``).
    """
    return signal

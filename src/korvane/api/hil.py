"""Stand-in for the companion module ``korvane.api.hil`` of the HIL platform.

Only the switch that decides whether the HIL programming interface raises
exceptions for its errors is simulated.
"""

_raise_exceptions = True


def raise_exceptions(flag):
    """Make the interface raise exceptions for its errors (True) or not (False)."""
    global _raise_exceptions
    _raise_exceptions = bool(flag)


def exceptions_raised():
    """The current setting of ``raise_exceptions``."""
    return _raise_exceptions

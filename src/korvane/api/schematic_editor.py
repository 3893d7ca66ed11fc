"""Stand-in for the companion module ``korvane.api.schematic_editor`` of the HIL platform.

Only the schematic-editor ``model`` with its switch that decides whether it
raises exceptions for its errors is simulated.
"""


class _Model(object):
    def __init__(self):
        self._raise_exceptions = True

    def raise_exceptions(self, flag):
        """Make the model raise exceptions for its errors (True) or not (False)."""
        self._raise_exceptions = bool(flag)

    def exceptions_raised(self):
        """The current setting of ``raise_exceptions``."""
        return self._raise_exceptions


model = _Model()

"""Stand-in for the companion schematic-editor programming interface ``korvane.api.schematic_editor``.

``SchematicAPI`` keeps a loaded schematic as a dictionary of components and
their properties; ``compile`` checks that a schematic is loaded. ``model`` is
the interface's one instance, as test scripts use it.
"""

import sys


class SchematicError(Exception):
    """Raised by a failing call while exceptions are switched on."""


class SchematicAPI(object):
    """The schematic editor: load, inspect, change and compile a schematic."""

    def __init__(self):
        self._raise = False
        self._file = None
        self._components = {}

    def clstub(self):
        return self

    def raise_exceptions(self, flag):
        """Make failing calls raise SchematicError (True) or report and return False."""
        self._raise = bool(flag)

    def exceptions_raised(self):
        return self._raise

    def _fail(self, message):
        if self._raise:
            raise SchematicError(message)
        sys.stderr.write("Schematic error: {}\n".format(message))
        return False

    def load(self, filename):
        self._file = filename
        self._components = {"Vin": {"value": 0.0}, "R1": {"resistance": 1000.0},
                            "C1": {"capacitance": 10e-6}}
        return True

    def get_items(self):
        return sorted(self._components)

    def get_property_value(self, item, prop):
        try:
            return self._components[item][prop]
        except KeyError:
            return self._fail("No property {!r} on {!r}.".format(prop, item))

    def set_property_value(self, item, prop, value):
        if item not in self._components:
            return self._fail("No item {!r}.".format(item))
        self._components[item][prop] = value
        return True

    def compile(self):
        if self._file is None:
            return self._fail("Nothing to compile: no schematic loaded.")
        return True

    def close_model(self):
        self._file = None
        self._components = {}
        return True


model = SchematicAPI()

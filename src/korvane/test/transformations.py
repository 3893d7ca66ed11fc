"""Stand-in for the companion module ``korvane.test.transformations``.

The platform's module transforms three-phase phasor sets. This stand-in gives
the three transformations that three-phase sets use, with the standard
Fortescue transform (operator a = 1∠120°); results are new phasors without
aliases.
"""
import cmath

_A = cmath.rect(1.0, 2.0 * cmath.pi / 3.0)
_A2 = _A * _A


def _phasors(*values):
    # Imported here: the phasor module imports this module while it loads.
    from korvane.types.phasors import Phasor

    return tuple(Phasor(complex(value)) for value in values)


def symmetrical_components(a, b, c):
    """Zero-, positive- and negative-sequence components of phases A, B, C."""
    a, b, c = complex(a), complex(b), complex(c)
    return _phasors((a + b + c) / 3.0, (a + _A * b + _A2 * c) / 3.0, (a + _A2 * b + _A * c) / 3.0)


def inv_symmetrical_components(s0, s1, s2):
    """Phases A, B, C of the zero-, positive- and negative-sequence components."""
    s0, s1, s2 = complex(s0), complex(s1), complex(s2)
    return _phasors(s0 + s1 + s2, s0 + _A2 * s1 + _A * s2, s0 + _A * s1 + _A2 * s2)


def complete_symmetrical_components(s0, s1, s2):
    """Per-phase sets (A, B, C) of the zero, positive and negative sequence."""
    s0, s1, s2 = complex(s0), complex(s1), complex(s2)
    return (
        _phasors(s0, s0, s0),
        _phasors(s1, _A2 * s1, _A * s1),
        _phasors(s2, _A * s2, _A2 * s2),
    )

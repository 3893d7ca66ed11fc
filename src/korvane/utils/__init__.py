"""Stand-in for the companion module ``korvane.utils`` of the HIL platform.

Only what korvane's own modules use of it is simulated here: the flag ``PY2``
(this package runs on Python 3 only).
"""

PY2 = False

"""Stand-in for the companion package ``korvane.allure_commons``.

Allure step helpers: ``step(title)`` opens an Allure step for the duration of
a ``with`` block, ``empty_step(title)`` records a step without body inside the
step that is open.
"""

from allure import step


def empty_step(title):
    """Record a step titled `title` with nothing inside it."""
    with step(title):
        pass

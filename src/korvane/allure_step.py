"""Stand-in for the companion module ``korvane.allure_step``.

Allure steps and attachments for test scripts, under the names the platform
gives them.
"""

from allure import attach, attachment_type, step

__all__ = ["attach", "attachment_type", "step"]

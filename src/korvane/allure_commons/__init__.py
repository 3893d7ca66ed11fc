"""Stand-in for the companion package ``korvane.allure_commons``."""

"""Stand-in for the companion module ``korvane.env_api.exceptions`` of the HIL platform."""


class EnvApiException(Exception):
    """A call to the environment-API server failed."""

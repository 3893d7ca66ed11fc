"""Stand-in for the companion module ``korvane.api.constants`` of the HIL platform.

Server-type names and the connection defaults that the client-stub bases use.
"""

# Server type of the environment-API server (the key of its entry in a ping reply).
ENV_API_NAME = "env_api"

# Seconds a request socket waits for a connection or a reply before the call fails.
DEFAULT_RECV_TIMEOUT = 5.0

# Port that answers pings when a client does not know its server's port yet,
# and the environment variable that replaces it.
DEFAULT_PING_PORT = 50165
PING_PORT_VAR = "KORVANE_PING_PORT"

# Environment variables that the factories check, per server type.
SERVER_ENVIRON_VARS = {ENV_API_NAME: (PING_PORT_VAR,)}

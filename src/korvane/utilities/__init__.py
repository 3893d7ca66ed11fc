"""Package of compiled korvane modules."""

"""korvane: judging captured signals in hardware-in-the-loop test scripts."""

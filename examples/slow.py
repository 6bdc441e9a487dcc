"""Prints one line every half second, then exits with the status given as
the first argument (0 when there is none)."""

import sys
import time

LINES = 6

for n in range(1, LINES + 1):
    print(f"line {n} at {time.monotonic():.2f}", flush=True)
    if n < LINES:
        time.sleep(0.5)
sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)

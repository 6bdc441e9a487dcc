"""A first script for the board: a few lines, printed with small pauses so
that the output can be seen arriving while the script runs."""

import platform
import sys
import time

print(f"Hello from {platform.node() or 'the board'}.", flush=True)
for step in range(1, 4):
    time.sleep(0.4)
    print(f"step {step} of 3", flush=True)
time.sleep(0.4)
print(f"Python {platform.python_version()}, arguments: {sys.argv[1:]}", flush=True)

#!/usr/bin/python3
# Stands in for loopback_capture: writes the raw 16 kHz float samples of $FAKE_TAP_FILE to its
# standard output, then waits; SIGTERM ends it with status 0.
import os
import signal
import sys
import time

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    with open(os.environ["FAKE_TAP_FILE"], "rb") as f:
        sys.stdout.buffer.write(f.read())
    sys.stdout.flush()
except BrokenPipeError:
    sys.exit(0)
while True:
    time.sleep(3600)

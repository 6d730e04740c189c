#!/usr/bin/python3
# Stands in for loopback_capture: records its pid and arguments in $FAKE_TOOL_LOG_DIR, writes
# a second of silence as raw 16 kHz float samples, then waits; SIGTERM ends it with status 0.
import os
import signal
import sys
import time

log_dir = os.environ.get("FAKE_TOOL_LOG_DIR", "")
if log_dir:
    # Written under another name and renamed, so a reader never sees the record half written.
    name = "loopback_capture.%d" % os.getpid()
    with open(os.path.join(log_dir, "." + name), "w") as f:
        f.write("\n".join(sys.argv[1:]))
    os.replace(os.path.join(log_dir, "." + name), os.path.join(log_dir, name))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    sys.stdout.buffer.write(b"\0" * 64000)
    sys.stdout.flush()
except BrokenPipeError:
    sys.exit(0)
while True:
    time.sleep(3600)

#!/usr/bin/python3
# Stands in for system_dictation. Records its pid, arguments and what it found in the WAV file
# (read with the wave module; mode bits of the file) in $FAKE_TOOL_LOG_DIR/system_dictation.json,
# then behaves as $FAKE_DICTATION_MODE says: "text" (default) prints the JSON array with
# $FAKE_DICTATION_TEXT, "fail" exits 3, "garbage" prints no JSON, "hang" never ends.
import json
import os
import stat
import sys
import time
import wave

args = sys.argv[1:]
record = {"pid": os.getpid(), "args": args}
path = args[-1] if args else ""
try:
    record["mode"] = stat.S_IMODE(os.stat(path).st_mode)
    with wave.open(path, "rb") as w:
        record["rate"] = w.getframerate()
        record["channels"] = w.getnchannels()
        record["width"] = w.getsampwidth()
        frames = w.readframes(w.getnframes())
        record["samples"] = [int.from_bytes(frames[i:i + 2], "little", signed=True)
                             for i in range(0, len(frames), 2)][:8]
        record["frames"] = w.getnframes()
except Exception as error:  # reported to the test, which checks the fields
    record["read_error"] = str(error)
log_dir = os.environ.get("FAKE_TOOL_LOG_DIR", "")
if log_dir:
    with open(os.path.join(log_dir, "system_dictation.json"), "w") as f:
        json.dump(record, f)

mode = os.environ.get("FAKE_DICTATION_MODE", "text")
sys.stderr.write("diagnostics the caller does not read\n")
if mode == "fail":
    sys.exit(3)
if mode == "garbage":
    print("not json")
    sys.exit(0)
if mode == "hang":
    while True:
        time.sleep(3600)
json.dump([{"file": path, "mode": "on-device", "locale": args[1] if len(args) > 1 else "",
            "text": os.environ.get("FAKE_DICTATION_TEXT", "")}], sys.stdout)

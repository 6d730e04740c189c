#!/usr/bin/python3
# A stand-in backend for media file runs. Records its arguments, then prints what a file run
# prints: a progress status, a blank and a white-space line, a line that is no event, and one
# finished line of the file labelled as a media line. Started without --transcribe-file it is an
# idle live backend that reads its input to the end.
#   FAKE_BACKEND_LOG_DIR     where <pid>.argv (JSON list) and <pid>.ready go; each start also
#                            appends its pid to "starts"
#   FAKE_FILE_BACKEND_HANG   when "1", after the progress line keep printing a status line
#                            until killed (or until nobody reads)
import json
import os
import sys
import time

log_dir = os.environ["FAKE_BACKEND_LOG_DIR"]
pid = os.getpid()
args = sys.argv[1:]

with open(os.path.join(log_dir, f"{pid}.argv"), "w", encoding="utf-8") as out:
    json.dump(args, out, ensure_ascii=False)
with open(os.path.join(log_dir, "starts"), "a", encoding="utf-8") as out:
    out.write(f"{pid}\n")
open(os.path.join(log_dir, f"{pid}.ready"), "w").close()

if "--transcribe-file" not in args:
    for _ in sys.stdin:
        pass
    sys.exit(0)
name = os.path.basename(args[args.index("--transcribe-file") + 1])


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


try:
    say(json.dumps({"type": "status", "msg": f"progress {name}"}, ensure_ascii=False))
    if os.environ.get("FAKE_FILE_BACKEND_HANG") == "1":
        while True:
            time.sleep(0.02)
            say(json.dumps({"type": "status", "msg": f"still working {name}"}))
    say("")
    say("   \t")
    say(f"raw output {name}")
    line = f"[00:00:00.000 → 00:00:01.500] [영상] spoken in {name}"
    say(json.dumps({"type": "text", "text": line}, ensure_ascii=False))
except BrokenPipeError:
    sys.exit(0)

#!/usr/bin/python3
# A stand-in live backend for caption_studio's tests. Records its arguments and every line it
# reads, says one status line, and can end by itself after a number of input lines.
#   FAKE_BACKEND_LOG_DIR          where <pid>.argv (JSON list), <pid>.stdin and <pid>.ready go;
#                                 each start also appends its pid to "starts"
#   FAKE_BACKEND_EXIT_AFTER_LINES end after reading that many lines (default: at end of input)
import json
import os
import sys

log_dir = os.environ["FAKE_BACKEND_LOG_DIR"]
pid = os.getpid()
exit_after = int(os.environ.get("FAKE_BACKEND_EXIT_AFTER_LINES", "0") or "0")


def path(suffix):
    return os.path.join(log_dir, f"{pid}.{suffix}")


with open(path("argv"), "w", encoding="utf-8") as out:
    json.dump(sys.argv[1:], out, ensure_ascii=False)
with open(os.path.join(log_dir, "starts"), "a", encoding="utf-8") as out:
    out.write(f"{pid}\n")

sys.stdout.write(json.dumps({"type": "status", "msg": f"fake ready {pid}"}) + "\n")
sys.stdout.flush()
open(path("ready"), "w").close()

count = 0
with open(path("stdin"), "a", encoding="utf-8") as log:
    for line in sys.stdin:
        log.write(line)
        log.flush()
        count += 1
        if exit_after and count >= exit_after:
            break

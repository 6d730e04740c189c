#!/usr/bin/python3
"""A stand-in for voice_engine in tests of the window's model downloads.

With "--download-model KEY" it follows the plan for KEY in the JSON file named by
FAKE_DOWNLOAD_PLAN: a list of steps, each one of
  {"line": TEXT}    print TEXT and a line feed on standard output (flushed)
  {"touch": PATH}   create the file PATH (and its folders), empty
  {"hang": true}    sleep until killed
then exits with "exit" of the plan (default 0). A key without a plan prints nothing.
Without "--download-model" it acts as a live backend that says nothing: it reads standard input
to its end. Every run appends its arguments as one JSON line to FAKE_DOWNLOAD_LOG when set.
"""
import json
import os
import sys
import time


def main():
    args = sys.argv[1:]
    log = os.environ.get("FAKE_DOWNLOAD_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps(args) + "\n")
    if "--download-model" not in args:
        sys.stdin.read()
        return 0
    key = args[args.index("--download-model") + 1]
    with open(os.environ["FAKE_DOWNLOAD_PLAN"], encoding="utf-8") as f:
        plan = json.load(f).get(key, {"steps": []})
    for step in plan["steps"]:
        if "line" in step:
            sys.stdout.buffer.write(step["line"].encode("utf-8", "surrogateescape") + b"\n")
            sys.stdout.flush()
        elif "touch" in step:
            os.makedirs(os.path.dirname(step["touch"]), exist_ok=True)
            open(step["touch"], "wb").close()
        elif step.get("hang"):
            while True:
                time.sleep(60)
    return plan.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())

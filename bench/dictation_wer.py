#!/usr/bin/python3
"""Word error rate of system_dictation on the distribution's recorded test sentences.

Usage: dictation_wer.py PATH_TO_system_dictation
Prints one line per recording and the overall figure.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

DATA = Path("/usr/share/pocketsphinx/test/data/librivox")


def edit_distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not DATA.is_dir():
        sys.exit(f"{DATA} is missing: install pocketsphinx-testdata")
    references = {}
    for line in (DATA / "transcription").read_text().splitlines():
        match = re.match(r"<s>(.*)</s>\s*\((.*)\)", line.strip())
        if match:
            references[match.group(2)] = match.group(1).split()
    names = sorted(references)
    files = [str(DATA / f"{name}.wav") for name in names]
    out = subprocess.run([sys.argv[1], "--locale", "en-US", *files],
                         capture_output=True, text=True, check=True, timeout=600).stdout
    results = json.loads(out)
    errors = words = 0
    for name, result in zip(names, results):
        ref = references[name]
        hyp = result.get("text", "").lower().split()
        e = edit_distance(ref, hyp)
        errors += e
        words += len(ref)
        print(f"{name}: {e}/{len(ref)} word errors, {result['elapsed_ms']} ms")
    print(f"system_dictation word error rate: {100.0 * errors / words:.1f}% "
          f"({errors} errors in {words} words, {len(names)} recordings)")


if __name__ == "__main__":
    main()

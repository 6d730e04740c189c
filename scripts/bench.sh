#!/usr/bin/env bash
# Runs every benchmark once, briefly, on the default build. They print figures; they do not gate.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/bin/benchmarks ]; then
  build/bin/benchmarks --benchmark_min_time=0.05
fi
if [ -x build/bin/system_dictation ]; then
  /usr/bin/python3 bench/dictation_wer.py build/bin/system_dictation
fi

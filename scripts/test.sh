#!/usr/bin/env bash
# Installs what is missing, builds the default and the sanitizer presets, and runs the whole
# suite under both. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"
for preset in default asan; do
  echo "== build ($preset)"
  bash scripts/build.sh "$preset"
  echo "== test ($preset)"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done
echo "== fuzz harnesses (bounded run)"
bash scripts/fuzz.sh
echo "== benchmarks (one short run)"
bash scripts/bench.sh

#!/usr/bin/env bash
# The long fuzz run: every harness at once for SECONDS (default 600), building on the corpus
# that earlier runs left in build-fuzz/corpus/. Prints executions and coverage per harness.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/fuzz.sh "${1:-600}"

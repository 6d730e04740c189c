#!/usr/bin/env bash
# Builds the fuzz harnesses (clang, libFuzzer, address and undefined sanitizers) in build-fuzz/
# and runs every harness at once, each bounded: `fuzz.sh` (default 20000 executions each),
# `fuzz.sh --runs N`, or `fuzz.sh SECONDS` (each harness runs that long).
# Seeds: a corpus generated from the test fixtures plus the committed inputs of faults found
# before (tests/fuzz/corpus/<harness>/); what a run learns stays in build-fuzz/corpus/.
# Prints executions and coverage per harness; exits non-zero when any harness finds a fault
# (its input is kept in build-fuzz/artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build-fuzz"

runs=20000
seconds=""
case "${1:-}" in
  "") ;;
  --runs) runs="${2:?--runs needs a count}" ;;
  *[!0-9]* | 0) echo "usage: fuzz.sh [SECONDS | --runs N]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac
# A bounded run also stops after this much time, so a slow harness cannot hold up CI.
cap_seconds=120

# clang 14 cannot compile libstdc++ 12's <expected>; clang 16 can (see tests/fuzz/CMakeLists.txt).
cc=clang-16
cxx=clang++-16
for tool in "$cc" "$cxx"; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

CC="$cc" CXX="$cxx" cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLC_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

seeds="$build/seeds"
rm -rf "$seeds"
/usr/bin/python3 tests/fuzz/make_corpus.py "$seeds"

mkdir -p "$build/artifacts" "$build/logs" "$build/corpus"
# Harnesses that write files (settings, weight re-alignment) run far faster on a memory file system.
scratch_root="${TMPDIR:-/tmp}"
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
scratch="$(mktemp -d "$scratch_root/lc-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

harnesses=()
for exe in "$build"/fuzz/fuzz_*; do harnesses+=("$(basename "$exe")"); done

pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h" "$scratch/$h"
  dirs=("$build/corpus/$h" "$seeds/$h")
  [ -d "tests/fuzz/corpus/$h" ] && dirs+=("tests/fuzz/corpus/$h")
  if [ -n "$seconds" ]; then
    bound=(-max_total_time="$seconds")
  else
    bound=(-runs="$runs" -max_total_time="$cap_seconds")
  fi
  # Each harness gets its own scratch folder for the files it writes.
  TMPDIR="$scratch/$h" "$build/fuzz/$h" "${bound[@]}" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" "${dirs[@]}" \
    >"$build/logs/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-32s %12s %8s %8s %s\n' harness executions cov features result
for i in "${!harnesses[@]}"; do
  h="${harnesses[$i]}"
  if wait "${pids[$i]}"; then result=ok; else result="FAULT (see build-fuzz/logs/$h.log)"; failed=1; fi
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$h.log" | tail -1)"
  stats="$(grep -E '^#[0-9]+' "$build/logs/$h.log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stats")"
  printf '%-32s %12s %8s %8s %s\n' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$failed"

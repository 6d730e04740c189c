#!/usr/bin/env bash
# The live session's soak run on real audio: recorded speech and silence played into a private
# sound server for SECONDS (default 600) while the session listens. Prints memory at start and
# end, processes left over, idle CPU, the lag of finished lines in the first and last minute,
# and any line made up in silence. Not part of CI.
#
#   bench/live_soak.sh [SECONDS] [more live_soak options, e.g. --silence 8 --events FILE]
#
# BUILD_DIR picks the build folder (default build). Needs pulseaudio, pulseaudio-utils, sox and
# pocketsphinx-testdata (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
seconds="${1:-600}"
shift || true
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j6 --target live_soak voice_engine loopback_capture system_dictation
exec "$build/bin/live_soak" --seconds "$seconds" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the speech backend with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
bash scripts/build.sh default >&2
exec build/bin/voice_engine "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs live captions: the window when a display is there,
# else the speech backend alone (event lines on stdout) on the system recogniser's engine.
# Arguments are passed on; a later --model-choice wins over the default one here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
bash scripts/build.sh default >&2
if [ -n "${DISPLAY:-}" ] && [ -x build/bin/caption_studio ]; then
  exec build/bin/caption_studio "$@"
fi
exec build/bin/voice_engine --model-choice apple-ane "$@"

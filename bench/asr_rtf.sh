#!/usr/bin/env bash
# Real-time factor of `voice_engine --benchmark` on a 15 s spoken clip, for each engine choice.
#
# The model folders have the real geometry but are generated sparse under a temporary folder:
# their weights are zero holes in the file, and the decoder is programmed to answer with the
# words of the spoken text, one token a word, whatever it hears (see
# tests/support/MODEL_FOLDERS.md). Every pass reads and computes what a real folder makes it
# read and compute, so the times are real, with one caveat: the holes all map to the system's
# one zero page, which stays in cache, so a memory-bound step may beat its time on a real
# folder. Each choice gets a models folder of its own holding only what it uses, so that the
# registry's fall-backs between folders cannot time one folder under two names.
#
# Usage: bench/asr_rtf.sh [voice_engine [runs]]   (default: build/bin/voice_engine, 1 run)
# Prints one line per choice and run: its BENCHMARK figures, or why it cannot run here. On a
# shared machine several runs show the spread; the fastest is the one least disturbed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
engine="${1:-$root/build/bin/voice_engine}"
runs="${2:-1}"
generator="$root/tests/support/make_model_folder.py"
readonly clip_seconds=15
readonly run_limit_seconds=900

for tool in espeak-ng sox /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "asr_rtf: $tool is missing" >&2; exit 1; }
done
[[ -x "$engine" ]] || { echo "asr_rtf: no voice_engine at $engine (build it first)" >&2; exit 1; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "asr_rtf: runs must be a positive count" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/asr_rtf.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT
# The engine may keep settings under the home folder; the user's own stays untouched.
mkdir -p "$work/home"

# ---- the clip: Korean speech, resampled to 16 kHz mono, padded or cut to exactly 15 s ----
# (the words must be distinct: the programmed decoder follows one successor per token)
text="오늘 회의에서는 다음 분기 예산과 일정에 대해 이야기하겠습니다. 먼저 지난달 매출을 \
살펴보고, 그다음 새로운 제품 출시 계획과 마케팅 전략을 논의하겠습니다. 질문이 있으시면 \
언제든지 말씀해 주세요."
espeak-ng -v ko -s 150 -w "$work/speech.wav" "$text"
sox -V1 "$work/speech.wav" -r 16000 -c 1 -b 16 "$work/clip.wav" pad 0 "$clip_seconds" \
  trim 0 "$clip_seconds"
echo "clip: $(soxi -D "$work/clip.wav") s of espeak-ng speech at 16 kHz"

# ---- the folders, each generated once ----
make_folder() {  # name, generator arguments...
  local name="$1"
  shift
  /usr/bin/python3 "$generator" --out "$work/folders/$name" "$@" >/dev/null
}
readonly transcript_marker_id=151704  # the prompt's last token, after which the answer starts
programmed=(--program-text "$text" --program-start "$transcript_marker_id")
make_folder small --size 0.6B "${programmed[@]}"
make_folder large --size 1.7B "${programmed[@]}"
# A third layout for the Zor-U6 choice: the large geometry with 6-bit weights.
make_folder large6 --size 1.7B --bits 6 "${programmed[@]}"
make_folder aligner --kind aligner --size fa

# Folder names the registry looks for (the last part of each model's repository name).
declare -A folder_name=(
  [small]="qwen3_asr_1.7b_ko-KorvOmega-MLX-lite"
  [large]="qwen3_asr_1.7b_ko-KorvOmega-MLX"
  [large6]="qwen3_asr_1.7b_ko-KorvOmega-ZorU6"
  [aligner]="qwen3_forced_aligner_0.6b-KorvOmega-MLX"
)
# The engine choices of the registry, in its display order, and the folders each one uses.
choices=(apple-ane korv-omega-lite korv-omega korv-omega-fa zor-u6)
declare -A uses=(
  [apple-ane]=""
  [korv-omega-lite]="small"
  [korv-omega]="large"
  [korv-omega-fa]="large aligner"
  [zor-u6]="large6 aligner"
)

time_choice() {  # choice, run
  local choice="$1" run="$2" models="$work/models-$1" log="$work/$1.$2.log" status=0
  HOME="$work/home" QUENDA_MODELS_DIR="$models" timeout "$run_limit_seconds" \
    "$engine" --benchmark "$work/clip.wav" --model-choice "$choice" >"$log" 2>&1 || status=$?
  local line decode
  line="$(grep -m1 'BENCHMARK \[' "$log" || true)"
  if [[ -n "$line" ]]; then
    # The engine's timing lines: warm-up, cold, cached; the cold one's decode share.
    decode="$(grep -o 'decode=[0-9.]*ms ([0-9]* toks' "$log" | sed -n 2p || true)"
    echo "$choice run $run [folders: ${uses[$choice]}] cold ${decode:-decode=?}):" \
      "${line#*BENCHMARK }"
  elif [[ -z "${uses[$choice]}" ]]; then
    echo "$choice: not timed: the built-in recogniser has no model folder to benchmark" \
      "($(tail -n1 "$log"))"
  else
    echo "$choice run $run: failed (exit $status): $(tail -n1 "$log")"
  fi
}

for choice in "${choices[@]}"; do
  mkdir -p "$work/models-$choice"
  for folder in ${uses[$choice]}; do
    ln -s "$work/folders/$folder" "$work/models-$choice/${folder_name[$folder]}"
  done
done
for ((run = 1; run <= runs; run++)); do
  for choice in "${choices[@]}"; do
    [[ -z "${uses[$choice]}" && "$run" -gt 1 ]] && continue
    time_choice "$choice" "$run"
  done
done

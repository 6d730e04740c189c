/*
 * Makes the audio encoder's errors and keeps a running tally of its GPU work behind a mutex.
 * Completion handlers add each finished command buffer's counts, and the next encoder pass takes
 * the failure flag to decide whether its caches still hold.
 */
#include "engine/model/audio_encoder_types.h"

#include <numeric>
#include <string>
#include <utility>

#include "engine/model/asr_errors.h"

namespace engine {

base::Error encoderError(EncoderError code, std::string_view detail) {
  std::string message;
  switch (code) {
    case EncoderError::kTooFewSamples:
      message = "멜 입력 샘플 부족: ";
      break;
    case EncoderError::kBadChunkLayout:
      message = "오디오 인코더 입력 오류: ";
      break;
    case EncoderError::kNoCommandBuffer:
      message = "GPU 커맨드 버퍼 생성 실패";
      break;
  }
  if (code != EncoderError::kNoCommandBuffer) message += detail;
  return base::Error{std::string(kAsrErrorDomain), static_cast<int>(code), std::move(message)};
}

int64_t EncoderDispatchCounts::totalDispatches() const {
  return std::accumulate(dispatches.begin(), dispatches.end(), int64_t{0});
}

void EncoderDispatchCounter::add(const EncoderDispatchCounts& counts, bool completed) {
  std::lock_guard guard(mutex_);
  if (!completed) {
    ++counts_.failedCommandBuffers;
    // Stays set until takeFailure, however many buffers succeed in between. A failed buffer adds
    // none of its counts.
    failedSinceCheck_ = true;
    return;
  }
  for (size_t i = 0; i < counts_.dispatches.size(); ++i)
    counts_.dispatches[i] += counts.dispatches[i];
  counts_.commandBuffers += counts.commandBuffers;
  counts_.blits += counts.blits;
  counts_.convChunks += counts.convChunks;
  counts_.transformerRows += counts.transformerRows;
}

EncoderDispatchCounts EncoderDispatchCounter::snapshot() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

bool EncoderDispatchCounter::takeFailure() {
  std::lock_guard guard(mutex_);
  // Reading and clearing under one lock reports a failure to a single caller, who must act on it.
  return std::exchange(failedSinceCheck_, false);
}

void EncoderDispatchCounter::reset() {
  std::lock_guard guard(mutex_);
  // The failure flag is left alone, so resetting the counts cannot hide a failure from the next
  // pass.
  counts_ = {};
}

}  // namespace engine

// The decoding policy after the encoder: prompt, prefix and drafts, system-prefix reuse, the
// prefill with draft verification, the pipelined single steps, the stop rules, the repetition
// cut and the timing line.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/model/decode_rules.h"
#include "engine/model/prompt_builder.h"
#include "engine/model/qwen_on_device_asr.h"
#include "engine/model/token_decoding.h"

namespace engine {

namespace compute = platform::compute;

namespace {

constexpr int kFirstStepSlot = 1;
// 3 - 1 is 2 and 3 - 2 is 1, so two overlapping steps report to different slots and one can be
// read while the other still runs.
constexpr int kSlotPairSum = 3;  // steps alternate between slots 1 and 2
// Floor for the decode time, which would be near zero when no step runs and is a divisor for the
// token rate.
constexpr double kMinDecodeSeconds = 0.0001;
constexpr int64_t kNanosPerMilli = 1'000'000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Doesn't wait: the command buffer that writes the slot must have completed first.
int32_t readSlot(const BufferPtr& slots, int64_t index) {
  int32_t value = 0;
  std::memcpy(&value, slots->as<uint8_t>() + index * sizeof(int32_t), sizeof value);
  return value;
}

void writeSlot(const BufferPtr& slots, int64_t index, int32_t value) {
  std::memcpy(slots->as<uint8_t>() + index * sizeof(int32_t), &value, sizeof value);
}

bool completed(const std::shared_ptr<compute::CommandBuffer>& step) {
  step->wait_until_completed();
  return step->status() == compute::CommandBufferStatus::kCompleted;
}

}  // namespace

// Expects the encoder's rows in audioFeatsBuf and the engine lock held, as transcribeWithTokens()
// arranges. Row counts out of range give an empty result.
QwenOnDeviceASR::TranscribeResult QwenOnDeviceASR::decodeWithAudioFeatures(
    int64_t audioRows, const std::string& language, int maxNewTokens,
    std::span<const int32_t> prefixTokens, std::span<const int32_t> draftTokens, int64_t startNs) {
  TranscribeResult result;
  if (audioRows <= 0 || audioRows > kMaxAudioTokens) return result;
  const Prompt prompt = buildPrompt(glossaryTokenIds_, audioRows, language);
  const auto promptLength = static_cast<int64_t>(prompt.ids.size());
  const int64_t systemLength = prompt.systemPrefixLength;
  const TokenBudget budget =
      choosePrefixAndDrafts(promptLength, maxNewTokens, prefixTokens, draftTokens);
  std::vector<int32_t> sequence = prompt.ids;
  sequence.insert(sequence.end(), budget.prefix.begin(), budget.prefix.end());
  const auto length = static_cast<int64_t>(sequence.size());
  const auto drafts = static_cast<int64_t>(budget.drafts.size());
  if (length > kLastWritablePosition) return result;  // no room for one answer token
  {
    auto* ids = buffers_.tokenIdsBuf->as<int32_t>();
    std::copy(sequence.begin(), sequence.end(), ids);
    std::copy(budget.drafts.begin(), budget.drafts.end(), ids + length);
  }

  // The cached rows stay usable only while the glossary and the prefix length are the same as in
  // the pass that wrote them.
  const bool reuse = hasSystemPrefixKVCache_ && cachedSystemPrefixHash_ == glossaryHash_ &&
                     cachedSystemPrefixLen_ == systemLength;
  const int64_t reused = reuse ? systemLength : 0;
  // Positions become row numbers of this pass. With a reused prefix of 20, a sequence of 155 and 4
  // drafts, 139 rows run from position 20, and the audio bounds shift down by 20 too.
  const compute::CommandBufferStatus status =
      runPrefillForwardGPU(length + drafts - reused, reused, prompt.audioStart - reused,
                           prompt.audioStart + audioRows - reused, drafts);
  const bool prefilled = status == compute::CommandBufferStatus::kCompleted;
  if (prefilled) {
    hasSystemPrefixKVCache_ = true;
    cachedSystemPrefixHash_ = glossaryHash_;
    cachedSystemPrefixLen_ = systemLength;
  } else {
    // A failed pass may have left any position half written.
    hasSystemPrefixKVCache_ = false;
  }

  std::vector<int32_t>& tokens = result.tokens;
  tokens = budget.prefix;
  // Slot i holds the model's choice after i drafts. With drafts 7 8 9 and slots 7 8 5 4, two
  // drafts are accepted, slot 2 gives the fresh token 5, and slot 3 is ignored because it followed
  // a wrong draft.
  int64_t accepted = 0;
  const BufferPtr& slots = buffers_.argmaxOutBuf;
  if (prefilled) {
    while (accepted < drafts && readSlot(slots, accepted) == budget.drafts[accepted]) ++accepted;
    tokens.insert(tokens.end(), budget.drafts.begin(), budget.drafts.begin() + accepted);
  }
  const int64_t t1 = nowNs();

  const auto maxTokens = static_cast<size_t>(std::max(maxNewTokens, 0));
  // Cache rows of rejected drafts begin here; the steps overwrite them as they reach those
  // positions.
  int64_t position = length + accepted;
  // After a failed prefill the end token stands in, so no step runs and the result holds just the
  // prefix.
  const int32_t first = prefilled ? readSlot(slots, accepted) : kEndOfTextId;
  if (!isStopToken(first) && tokens.size() < maxTokens && position <= kLastWritablePosition) {
    tokens.push_back(first);
    {
      const size_t window = std::min<size_t>(compute::kRecentIdSlots, tokens.size());
      std::copy(tokens.end() - static_cast<std::ptrdiff_t>(window), tokens.end(),
                buffers_.recentTokenIdsBuf->as<int32_t>());
    }
    // A step reads its input id from slot 0, but the first token was found in slot `accepted`.
    writeSlot(slots, 0, first);
    int64_t recentCount = static_cast<int64_t>(tokens.size());
    int writeSlotIndex = kFirstStepSlot;
    std::shared_ptr<compute::CommandBuffer> inFlight;
    if (tokens.size() < maxTokens) {
      inFlight = encodeSingleDecodeStepGPU(position, recentCount, writeSlotIndex);
    }
    while (inFlight) {
      std::shared_ptr<compute::CommandBuffer> following;
      // The extra one counts the token still in flight: with 8 tokens and a limit of 10 a second
      // step is queued, with 9 it isn't.
      if (tokens.size() + 1 < maxTokens && position + 1 <= kLastWritablePosition) {
        following =
            encodeSingleDecodeStepGPU(position + 1, recentCount + 1, kSlotPairSum - writeSlotIndex);
      }
      const bool ok = completed(inFlight);
      // The following step is already committed and writes the slots and the cache, so it must end
      // before this call returns and the next one reuses them.
      auto finish = [&following] {
        if (following) following->wait_until_completed();
      };
      if (!ok) {  // a failed step gives no token; keep what was decoded
        finish();
        break;
      }
      const int32_t next = readSlot(slots, writeSlotIndex);
      if (isStopToken(next)) {
        finish();
        break;
      }
      tokens.push_back(next);
      if (cutRepetition(tokens)) {
        finish();
        break;
      }
      if (!following) break;
      inFlight = std::move(following);
      writeSlotIndex = kSlotPairSum - writeSlotIndex;
      ++recentCount;
      ++position;
    }
  }
  const int64_t t2 = nowNs();

  DecodeTiming timing;
  // startNs was taken before the audio was prepared, so this figure includes the mel and encoder
  // passes.
  timing.prefillMs = double(t1 - startNs) / kNanosPerMilli;
  timing.decodeMs = std::max(double(t2 - t1) / 1e9, kMinDecodeSeconds) * 1000.0;
  // Counts what the prefill's last choice and the steps added. The repetition cut can reach back
  // into the prefix and push this below one, hence the clamp.
  int64_t generated =
      static_cast<int64_t>(tokens.size()) - static_cast<int64_t>(budget.prefix.size()) - accepted;
  if (generated < 2) generated = 1;
  result.tokPerSec = double(generated) / (timing.decodeMs / 1000.0);
  result.latencyMs = double(t2 - startNs) / kNanosPerMilli;
  timing.prefixUsed = static_cast<int64_t>(budget.prefix.size());
  timing.draftsAccepted = accepted;
  timing.draftsOffered = drafts;
  timing.int8 = useInt8KVCache_;
  timing.tokens = static_cast<int64_t>(tokens.size());
  timing.tokPerSec = result.tokPerSec;
  timing.totalMs = result.latencyMs;
  if (log_) log_(formatTimingLine(timing));

  result.text = transcriptText(decodeTokens(tokens));
  return result;
}

}  // namespace engine

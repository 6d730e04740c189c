// The forced aligner's operations on the engine: loading its folder beside the recognition
// model, aligning the words of a decoded text, and the two filters built on the word times.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "engine/model/aligner_passes.h"
#include "engine/model/aligner_words.h"
#include "engine/model/asr_errors.h"
#include "engine/model/mel_fingerprint.h"
#include "engine/model/phantom_tail_filter.h"
#include "engine/model/qwen_on_device_asr.h"
#include "engine/model/timestamp_lis.h"
#include "engine/model/word_aligned_split.h"

namespace engine {
namespace {

namespace compute = platform::compute;

constexpr size_t kMaxAlignedSamples = 256000;  // 16 s at 16 kHz, as the decoder keeps
constexpr double kSampleRateHz = 16000;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Drops trailing slashes first, since the filename of "/models/fa/" is empty while that of
// "/models/fa" is "fa". The size test stops the loop at a lone "/".
std::string lastPathComponent(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return std::filesystem::path(trimmed).filename().string();
}

// The mapping's own errors in the aligner's terms; the weights reader's others pass through.
base::Error alignerMappingError(const base::Error& error) {
  // Codes mean something only within their domain, so the domain is compared before the cast.
  if (error.domain == kAsrErrorDomain) {
    switch (static_cast<AsrError>(error.code)) {
      case AsrError::kWeightsOpen:
        return alignerError(AlignerError::kOpenFailed);
      case AsrError::kPageAlignment:
        return alignerError(AlignerError::kPageAlignment);
      case AsrError::kMmapFailed:
        return alignerError(AlignerError::kMmapFailed);
      default:
        break;
    }
  }
  return error;
}

std::string joinFirst(const std::vector<std::string>& words, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Loads the aligner once. Everything is built in locals and stored in the members only after the
// last step that can fail, so an error leaves the members as they were and a later call can try
// again. faWeightsBuffer_ marks the aligner as loaded: once it is set, further calls return
// success without looking at faDir.
base::Result<void> QwenOnDeviceASR::ensureForcedAlignerLoaded(const std::string& faDir) {
  std::lock_guard<std::mutex> guard(lock_);
  if (faWeightsBuffer_) return base::ok();
  const std::string weights = faDir + "/model.safetensors";
  struct stat info {};
  if (::stat(weights.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(alignerError(AlignerError::kNoWeights));
  const auto found = std::chrono::steady_clock::now();

  auto prepared = engine::preparePageAlignedSafetensors(weights);
  if (!prepared) return std::unexpected(prepared.error());
  auto mapped = WeightMapping::map(weights, prepared->dataStart, prepared->tensors);
  if (!mapped) return std::unexpected(alignerMappingError(mapped.error()));
  auto mapping = std::make_shared<WeightMapping>(std::move(*mapped));
  // The buffer uses the mapped pages directly. The deleter's shared reference keeps the mapping
  // alive after this function returns.
  auto wrapped = device_->wrap_no_copy(mapping->address(), size_t(mapping->length()),
                                       compute::Access::kReadOnly,
                                       [owner = mapping](void*, size_t) { owner->release(); });
  if (!wrapped) return std::unexpected(alignerError(AlignerError::kBufferWrap));

  AlignerSizes sizes = alignerSizesFromTensors(prepared->tensors);
  // A config that cannot be read is skipped, and the sizes derived from the tensors stand.
  if (auto config = base::read_file(faDir + "/omega_config.json")) {
    applyAlignerConfig(*config, sizes);
  }
  // Sizes the kernels or the fixed work buffers cannot serve would fail mid-pass or read
  // other tensors' bytes: refuse the folder instead.
  if (auto ok = checkAlignerSizes(sizes); !ok) return ok;
  if (auto ok = checkAlignerTensors(prepared->tensors, sizes); !ok) return ok;
  auto positions = buildSinusoidalPosEmb(*device_, kRowsPerChunk, sizes.encDim);
  if (!positions) return std::unexpected(positions.error());

  faMmapPtr_ = mapping->address();
  faMmapLen_ = mapping->length();
  faMmapFd_ = mapping->fd();
  faWeightsBuffer_ = std::move(*wrapped);
  faTensors_ = std::move(prepared->tensors);
  faPosEmbBuffer_ = std::move(*positions);
  faSizes_ = sizes;
  // Runs with lock_ held, so the callback must not call a method that takes lock_.
  if (log_) log_(formatAlignerLoadLine(lastPathComponent(faDir), sizes, millisecondsSince(found)));
  return base::ok();
}

AlignerSizes QwenOnDeviceASR::forcedAlignerSizes() const {
  return faSizes_;
}

// Binds the whole weights buffer at the tensor's offset. With no aligner loaded it reports the
// tensor as missing.
base::Result<void> QwenOnDeviceASR::bindFATensor(compute::ComputeEncoder& encoder,
                                                 const std::string& name, uint32_t index) const {
  auto it = faTensors_.find(name);
  if (it == faTensors_.end() || !faWeightsBuffer_)
    return std::unexpected(asrError(AsrError::kMissingTensor, name));
  encoder.set_buffer(faWeightsBuffer_, size_t(it->second.offset), index);
  return base::ok();
}

// Finds times for the words of text in one aligner pass. The samples become mel chunks, the words
// become token ids with timestamp positions among them, the pass scores the time classes at each
// position, and the decoded times are repaired before they are assembled into words. An empty
// result covers failures and too little input alike. The call holds lock_ throughout and writes
// the shared mel and token buffers.
std::vector<AlignedWordItem> QwenOnDeviceASR::alignWords(std::span<const float> samples16k,
                                                         const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  lastAlignment_ = {};
  if (!faWeightsBuffer_) return {};
  const std::vector<AlignerWord> words = alignerWords(text);
  const size_t count = samples16k.size();
  if (words.empty() || int64_t(count) < kMinAlignSamples) return {};
  // The CPU writes the mel and token buffers below: no earlier work may still read them.
  commandQueue_->wait_until_idle();

  const uint64_t hash = sampleFingerprintHash(samples16k);
  // Reuse needs a matching count, three matching samples and a matching hash, plus chunks and
  // tokens left by an earlier computation. The mel buffer then still holds this input and the
  // front end is skipped.
  const bool reuse = lastMelSampleCount_ == int64_t(count) && lastNumChunks_ > 0 &&
                     lastTotalAudioTokens_ > 0 && samples16k[0] == lastMelFirstSample_ &&
                     samples16k[count / 2] == lastMelMidSample_ &&
                     samples16k[count - 1] == lastMelLastSample_ && hash == lastMelSampleHash_;
  ChunkedMel mel;
  if (reuse) {
    mel = {lastNumChunks_, lastValidLengths_, lastTotalAudioTokens_};
  } else {
    std::vector<float> prepared = prepareEvalAudio(samples16k);
    // Keeps the end of a long input: of 300000 samples the first 44000 are dropped.
    if (prepared.size() > kMaxAlignedSamples)
      prepared.erase(prepared.begin(), prepared.end() - std::ptrdiff_t(kMaxAlignedSamples));
    auto computed = computeChunkedMelIntoBuffer(prepared);
    if (!computed || computed->numChunks < 1 || computed->totalTokens < 1) {
      lastMelSampleCount_ = -1;  // the mel buffer no longer holds the last fingerprinted input
      return {};
    }
    mel = std::move(*computed);
    // The fingerprint describes the raw samples, not the prepared ones, because the comparison
    // above is made on raw input.
    lastMelSampleCount_ = int64_t(count);
    lastMelFirstSample_ = samples16k[0];
    lastMelMidSample_ = samples16k[count / 2];
    lastMelLastSample_ = samples16k[count - 1];
    lastMelSampleHash_ = hash;
    lastNumChunks_ = mel.numChunks;
    lastValidLengths_ = mel.validLengths;
    lastTotalAudioTokens_ = mel.totalTokens;
  }

  std::vector<std::vector<int32_t>> ids;
  ids.reserve(words.size());
  for (const AlignerWord& w : words) ids.push_back(wordTokenIds(w.cleanWord, byteStringToId_));
  const AlignerSequence seq = buildAlignerSequence(mel.totalTokens, ids);
  if (seq.timestampPositions.empty()) return {};
  hasSystemPrefixKVCache_ = false;  // the aligner overwrites the decoder's cache
  if (!faPosEmbBuffer_) return {};
  std::memcpy(buffers_.tokenIdsBuf->as<int32_t>(), seq.ids.data(),
              seq.ids.size() * sizeof(int32_t));
  // Set before the pass runs, so these counts remain even if it fails.
  lastAlignment_ = {true, reuse, int64_t(seq.ids.size()), int64_t(seq.timestampPositions.size())};

  auto scores =
      ForcedAlignerPasses(*this).run(mel, int64_t(seq.ids.size()), seq.timestampPositions);
  if (!scores) return {};
  const size_t classes = size_t(faSizes_.classes), stamps = seq.timestampPositions.size();
  std::vector<double> times(stamps);
  std::vector<float> confidences(stamps);
  for (size_t r = 0; r < stamps; ++r) {
    // Scores lie one row of classes after another: with 5000 classes, stamp 2 reads values 10000
    // to 14999.
    TimeClass tc = decodeTimeClass(std::span(*scores).subspan(r * classes, classes));
    times[r] = tc.ms;
    confidences[r] = tc.confidence;
  }
  const RepairedTimestamps repaired = fixTimestampLIS(times);
  // Only the last stretch was aligned: its times start where that stretch starts.
  const double offsetSec =
      double(count > kMaxAlignedSamples ? count - kMaxAlignedSamples : 0) / kSampleRateHz;
  // For 300000 samples the offset is 44000 / 16000 = 2.75 s, while the last argument is the full
  // length, 18.75 s.
  return assembleAlignedWords(words, seq.wordIndexes, repaired.ms, repaired.marked, confidences,
                              offsetSec, double(count) / kSampleRateHz);
}

// Drops trailing words that decidePhantomTail rejects on the evidence of the audio and the word
// times. Text that is too short, cannot be aligned or loses no word comes back unchanged.
std::string QwenOnDeviceASR::filterPhantomTailWords(std::span<const float> samples16k,
                                                    const std::string& text) {
  const std::vector<std::string> words = splitAtWhiteSpace(text);
  bool loaded;
  {
    // The lock ends with this block because alignWords takes it again, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> guard(lock_);
    loaded = faWeightsBuffer_ != nullptr;
  }
  if (words.size() < kPhantomMinWords || int64_t(samples16k.size()) < kPhantomMinSamples || !loaded)
    return text;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<AlignedWordItem> aligned = alignWords(samples16k, text);
  // d.kept is counted over aligned but applied to words, so the two must correspond one to one.
  if (aligned.size() != words.size()) return text;
  const PhantomTailDecision d = decidePhantomTail(samples16k, aligned);
  if (log_) log_(formatPhantomLine(words.size(), millisecondsSince(t0), d.meanConfidence, d.kept));
  // A shortened text is rebuilt with single spaces; an uncut one keeps its own spacing.
  return d.kept < words.size() ? joinFirst(words, d.kept) : text;
}

// Aligns the text and lets chooseWordAlignedSplit pick a cut from the audio, the word times and
// the two bounds. nullopt means no aligner, too little audio or text, or no suitable cut.
std::optional<WordAlignedSplit> QwenOnDeviceASR::findWordAlignedSplit(
    std::span<const float> samples16k, const std::string& text, double minSec, double maxSec) {
  bool loaded;
  {
    std::lock_guard<std::mutex> guard(lock_);
    loaded = faWeightsBuffer_ != nullptr;
  }
  if (text.empty() || double(samples16k.size()) < minSec * kSampleRateHz || !loaded)
    return std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<AlignedWordItem> aligned = alignWords(samples16k, text);
  if (aligned.size() <= 2) return std::nullopt;
  auto choice = chooseWordAlignedSplit(samples16k, aligned, minSec, maxSec);
  if (!choice) return std::nullopt;
  if (log_)
    log_(formatSplitLine(choice->lastWord + 1, aligned.size(),
                         double(choice->split.splitSample) / kSampleRateHz, millisecondsSince(t0),
                         choice->split.prefixText));
  return choice->split;
}

}  // namespace engine

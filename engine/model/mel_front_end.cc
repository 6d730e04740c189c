#include "engine/model/mel_front_end.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/model/engine_buffers.h"
#include "engine/model/qwen_on_device_asr.h"
#include "engine/viza/pexa.h"

namespace engine {
namespace {

constexpr int64_t kPad = kFftSize / 2;  // reflected samples on each side
constexpr float kEnergyFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;  // decades kept below the loudest value
constexpr float kLogOffset = 4.0f;
constexpr float kLogScale = 4.0f;
constexpr float kMaxStart = -1e30f;
constexpr int64_t kRowsDivisor = 8;  // three stride-2 convolutions

// out (rows x n) = a (rows x k) * b (k x n), all row-major. On the calling thread: 15 s of
// audio takes a few milliseconds there, while OpenBLAS's own threads, once woken, spin for
// about a tenth of a second after their last product (on 14 threads, 1.4 s of processor time
// per mel), beside the kernel threads of the encoder that follows.
void product(const float* a, const float* b, float* out, int64_t rows, int64_t k, int64_t n) {
  static const bool single_threaded = (openblas_set_num_threads(1), true);
  (void)single_threaded;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows), int(n), int(k), 1.0f, a, int(k),
              b, int(n), 0.0f, out, int(n));
}

bool tablesFit(const MelTablesView& t) {
  return t.dftCosT.size() >= size_t(kFftSize * kFftBins) &&
         t.dftSinT.size() >= size_t(kFftSize * kFftBins) &&
         t.melFiltersT.size() >= size_t(kFftBins * kMelBands);
}

}  // namespace

base::Result<std::vector<float>> computeLogMel(std::span<const float> samples,
                                               const MelTablesView& tables, int64_t* frames) {
  const int64_t n = int64_t(samples.size());
  if (n < kMinMelSamples)
    return std::unexpected(encoderError(EncoderError::kTooFewSamples, std::to_string(n)));
  if (!tablesFit(tables))
    return std::unexpected(encoderError(EncoderError::kBadChunkLayout, "mel tables"));

  // Reflection without repeating the edge sample: 200 .. 1, the samples, N-2 .. N-201.
  std::vector<float> padded(size_t(n + 2 * kPad));
  for (int64_t i = 0; i < kPad; ++i) padded[size_t(i)] = samples[size_t(kPad - i)];
  std::copy(samples.begin(), samples.end(), padded.begin() + kPad);
  for (int64_t i = 0; i < kPad; ++i) padded[size_t(kPad + n + i)] = samples[size_t(n - 2 - i)];

  const int64_t t = n / kHopSize;
  std::vector<float> framed(size_t(t * kFftSize));
  for (int64_t f = 0; f < t; ++f)
    std::copy_n(padded.begin() + f * kHopSize, kFftSize, framed.begin() + f * kFftSize);

  std::vector<float> re(size_t(t * kFftBins)), im(size_t(t * kFftBins));
  product(framed.data(), tables.dftCosT.data(), re.data(), t, kFftSize, kFftBins);
  product(framed.data(), tables.dftSinT.data(), im.data(), t, kFftSize, kFftBins);
  std::vector<float> power(re.size());
  zelo_pexa_complex_mag_sq_f32(re.data(), int64_t(re.size()), im.data(), int64_t(im.size()),
                               power.data(), int64_t(power.size()));

  std::vector<float> mel(size_t(t * kMelBands));
  product(power.data(), tables.melFiltersT.data(), mel.data(), t, kFftBins, kMelBands);

  float top = kMaxStart;
  for (float& e : mel) {
    e = std::log10(std::max(e, kEnergyFloor));
    top = std::max(top, e);
  }
  for (float& v : mel) v = (std::max(v, top - kDynamicRange) + kLogOffset) / kLogScale;
  *frames = t;
  return mel;
}

base::Result<ChunkedMel> computeChunkedMel(std::span<const float> samples,
                                           const MelTablesView& tables,
                                           std::span<platform::compute::half_bits> out) {
  if (out.size() < size_t(kMaxChunks * kMelChunkValues))
    return std::unexpected(encoderError(EncoderError::kBadChunkLayout, "mel buffer"));
  int64_t t = 0;
  auto mel = computeLogMel(samples, tables, &t);
  if (!mel) return std::unexpected(mel.error());

  ChunkedMel result;
  result.numChunks = std::min((t + kFramesPerChunk - 1) / kFramesPerChunk, kMaxChunks);
  std::fill_n(out.begin(), result.numChunks * kMelChunkValues, platform::compute::half_bits{0});
  for (int64_t c = 0; c < result.numChunks; ++c) {
    const int64_t f = std::min(kFramesPerChunk, t - kFramesPerChunk * c);
    platform::compute::half_bits* chunk = out.data() + c * kMelChunkValues;
    for (int64_t k = 0; k < f; ++k) {
      const float* frame = mel->data() + (kFramesPerChunk * c + k) * kMelBands;
      for (int64_t m = 0; m < kMelBands; ++m)
        chunk[m * kFramesPerChunk + k] = platform::compute::float_to_half(frame[m]);
    }
    const auto length = int32_t((f + kRowsDivisor - 1) / kRowsDivisor);
    result.validLengths.push_back(length);
    result.totalTokens += length;
  }
  return result;
}

base::Result<ChunkedMel> QwenOnDeviceASR::computeChunkedMelIntoBuffer(
    std::span<const float> samples) {
  // The buffer is shared with the GPU: work still reading it must finish first.
  commandQueue_->wait_until_idle();
  auto* halves = buffers_.melChunkBuf->as<platform::compute::half_bits>();
  size_t count = buffers_.melChunkBuf->length() / sizeof(platform::compute::half_bits);
  return computeChunkedMel(samples, MelTablesView{dftCosT_, dftSinT_, melFiltersT_},
                           std::span(halves, count));
}

}  // namespace engine

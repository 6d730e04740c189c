// Fixed facts of the model family that every reader of a model folder shares.
#pragma once

#include <array>
#include <cstdint>

namespace engine {

inline constexpr int32_t kVocabSize = 151936;       // ids 0 .. 151935
inline constexpr int32_t kLastOrdinaryId = 151642;  // ids above are special tokens
inline constexpr int kDecoderLayers = 28;
inline constexpr int kDecoderKvHeads = 8;
inline constexpr int kDecoderHeadDim = 128;

// Hangul candidates that the reduced output head lacks; scored beside it by the argmax.
inline constexpr std::array<int32_t, 22> kExtraHangulIds = {
    19946, 46218, 48458, 50362, 54470, 57133, 60985, 62618,  65519,  66261,  69383,
    73147, 75132, 77047, 79427, 79879, 89363, 92187, 124693, 126537, 142209, 142210};

// The data section of a weight file starts on and spans whole pages of this size, so that
// a buffer can wrap its mapping without a copy.
inline constexpr int64_t kWeightPageBytes = 16384;

}  // namespace engine

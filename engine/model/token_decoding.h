// Token ids back to text, and the transcript that a decode's text yields.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/model/vocab_byte_table.h"

namespace engine {

// Bytes of every id joined (the transcript marker gives "<asr_text>", other special and
// unknown ids nothing), read as UTF-8 with each ill-formed sequence as U+FFFD.
std::string decodeTokenIds(std::span<const int32_t> ids, const IdToByteString& idToBytes);

// Removes "<|im_end|>" and "<|endoftext|>", keeps what follows the first "<asr_text>", trims
// white space at both ends.
std::string transcriptText(std::string_view decoded);

}  // namespace engine

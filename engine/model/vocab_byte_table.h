// The byte-level vocabulary ("vocab.json"): token strings written in the byte-to-Unicode
// alphabet of byte-level BPE, mapped to ids. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine {

// Token id to the bytes the token stands for (a std::string used as a byte list).
using IdToByteString = std::map<int64_t, std::string>;

// The byte that a code point of the alphabet stands for: bytes 33-126, 161-172 and 174-255
// stand for themselves, the other 68 bytes, in increasing order, for 256, 257, ...
std::optional<uint8_t> byteForAlphabetCodePoint(char32_t codePoint);
// The inverse: the code point that writes `byte`.
char32_t alphabetCodePointForByte(uint8_t byte);

// Reads the file into a table; a code point outside the alphabet is dropped from its token.
// A file whose top level is not an object of string keys and integer values gives an empty
// table. Fails: the file-read error; JSON syntax errors as the strict reader reports them.
base::Result<IdToByteString> loadVocabByteTable(const std::string& path);
base::Result<IdToByteString> parseVocabByteTable(std::string_view json);

}  // namespace engine

// The decoding policy's rules that need no GPU: the repetition cut and the timing line.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

inline constexpr int kRepetitionCopies = 6;
inline constexpr int kMaxRepetitionBlock = 6;

// For block lengths 1 to 6 in order: when the list ends in six copies of one block, removes
// the last five and returns true.
bool cutRepetition(std::vector<int32_t>& tokens);

struct DecodeTiming {
  double prefillMs = 0;
  int64_t prefixUsed = 0;
  int64_t draftsAccepted = 0;
  int64_t draftsOffered = 0;
  bool int8 = false;
  double decodeMs = 0;
  int64_t tokens = 0;
  double tokPerSec = 0;
  double totalMs = 0;
};
std::string formatTimingLine(const DecodeTiming& timing);

// "Dudad-Idud glossary updated: ..." for a changed glossary.
std::string formatGlossaryLine(size_t terms, size_t tokens, uint64_t hash);

}  // namespace engine

/*
 * Turns glossary terms and free text into what a prompt can carry. selectGlossaryTerms normalizes,
 * filters and joins the terms and hashes the joined string with fnv1a64. encodeTextSafe maps text
 * to token ids by greedy longest match through lookUp, which turns away ids above kLastOrdinaryId,
 * so text cannot produce them.
 */
#include "engine/model/glossary_prompt.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "engine/model/model_constants.h"

namespace engine {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kWholeCharacterMatchBytes = 24;
constexpr size_t kByteMatchBytes = 6;

bool isContinuationByte(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// The id of bytes [begin, end), when it is an ordinary token of the reduced vocabulary.
const int32_t* lookUp(const std::map<std::string, int32_t>& active, std::string_view bytes) {
  auto it = active.find(std::string(bytes));
  if (it == active.end() || it->second < 0 || it->second > kLastOrdinaryId) return nullptr;
  return &it->second;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

GlossarySelection selectGlossaryTerms(const std::vector<std::string>& terms) {
  GlossarySelection selection;
  std::set<std::string> seenLower;
  for (const std::string& raw : terms) {
    if (selection.kept.size() >= kMaxGlossaryTerms) break;
    std::string term = raw;
    // Line breaks become spaces before trimming, so those at the ends vanish and a kept term stays
    // on one line.
    std::replace(term.begin(), term.end(), '\n', ' ');
    std::replace(term.begin(), term.end(), '\r', ' ');
    term = base::trim_white_space(term);
    const size_t characters = base::grapheme_count(term);
    if (characters < kMinGlossaryTermCharacters || characters > kMaxGlossaryTermCharacters) {
      continue;
    }
    // Case variants count as duplicates and the first spelling wins: "Seoul" then "SEOUL" keeps
    // "Seoul".
    if (!seenLower.insert(base::to_lower(term)).second) continue;
    selection.kept.push_back(std::move(term));
  }
  for (size_t i = 0; i < selection.kept.size(); ++i) {
    if (i > 0) selection.joined += kGlossarySeparator;
    selection.joined += selection.kept[i];
  }
  // An empty selection gets 0 instead of the offset basis that hashing no bytes would return.
  selection.hash = selection.joined.empty() ? 0 : fnv1a64(selection.joined);
  return selection;
}

std::vector<int32_t> encodeTextSafe(std::string_view text, int maxTokens,
                                    const std::map<std::string, int32_t>& active) {
  std::vector<int32_t> ids;
  const std::string trimmed = base::trim_white_space(text);
  const std::string_view bytes = trimmed;
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (maxTokens <= 0 || ids.size() >= static_cast<size_t>(maxTokens)) break;
    const int32_t* hit = nullptr;
    size_t end = 0;
    // Tries the longest piece first, up to 24 bytes, and cuts only between characters; an end
    // inside a character is skipped.
    for (size_t e = std::min(i + kWholeCharacterMatchBytes, n); e > i && !hit; --e) {
      if (e < n && isContinuationByte(static_cast<unsigned char>(bytes[e]))) continue;
      if ((hit = lookUp(active, bytes.substr(i, e - i)))) end = e;
    }
    // Fallback that may cut inside a character, so a three-byte character without its own token
    // can still be encoded in byte pieces.
    for (size_t e = std::min(i + kByteMatchBytes, n); e > i && !hit; --e) {
      if ((hit = lookUp(active, bytes.substr(i, e - i)))) end = e;
    }
    if (!hit) {
      ++i;  // no active token starts with this byte
      continue;
    }
    ids.push_back(*hit);
    i = end;
  }
  return ids;
}

}  // namespace engine

/*
 * Turns a stream of hypotheses into a committed and a volatile string by comparing token lists. A
 * new hypothesis first cuts the committed list back to the prefix it still supports, then may
 * extend that list by its agreement with the hypothesis before it, and is then kept for the next
 * comparison. Each result therefore depends on the updates before it, which must arrive in order;
 * a final hypothesis or a reset starts afresh.
 */
#include "engine/viza/la2_stabilizer.h"

#include <algorithm>

#include "base/unicode.h"

namespace viza {
namespace {

constexpr size_t kGroupCharacters = 2;  // characters per token of text without spaces

size_t commonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

std::string join(const std::vector<std::string>& tokens, size_t from, size_t to,
                 std::string_view separator) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += separator;
    out += tokens[i];
  }
  return out;
}

}  // namespace

BackendLA2Stabilizer::Tokens BackendLA2Stabilizer::tokenize(std::string_view text) {
  const std::string trimmed = base::trim_white_space(text);
  Tokens out;
  if (trimmed.empty()) return out;
  // Only U+0020 selects word mode. Text whose sole white space is a tab is cut into pairs with the
  // tab counted as a character.
  if (trimmed.find(' ') == std::string::npos) {
    const std::vector<std::string> characters = base::graphemes(trimmed);
    for (size_t i = 0; i < characters.size(); i += kGroupCharacters) {
      std::string group;
      // The bound stops at the end of the text, so five characters give groups of two, two and
      // one.
      for (size_t j = i; j < std::min(characters.size(), i + kGroupCharacters); ++j) {
        group += characters[j];
      }
      out.tokens.push_back(std::move(group));
    }
    out.useSpaces = false;
    return out;
  }
  const std::u32string points = base::to_code_points(trimmed);
  std::u32string piece;
  for (const char32_t c : points) {
    if (base::is_white_space(c)) {
      // The check for an empty piece keeps runs of white space from yielding empty tokens.
      if (!piece.empty()) out.tokens.push_back(base::from_code_points(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.tokens.push_back(base::from_code_points(piece));
  return out;
}

void BackendLA2Stabilizer::reset() {
  committedTokens_.clear();
  prevHypTokens_.clear();
}

BackendLA2Stabilizer::Split BackendLA2Stabilizer::update(std::string_view hypothesis,
                                                         bool isFinal) {
  const std::string h = base::trim_white_space(hypothesis);
  if (h.empty()) {
    // An empty hypothesis that is not final returns an empty split but leaves both lists, so the
    // next one is still compared with the earlier state.
    if (isFinal) reset();
    return {};
  }
  if (isFinal) {
    reset();
    return {h, ""};
  }
  Tokens tokenized = tokenize(h);
  useSpaces_ = tokenized.useSpaces;
  const std::vector<std::string>& tokens = tokenized.tokens;

  // With "a b" committed and "a c d" arriving, one token agrees and "b" is withdrawn.
  const size_t agreedWithCommitted = commonPrefix(committedTokens_, tokens);
  if (agreedWithCommitted < committedTokens_.size()) committedTokens_.resize(agreedWithCommitted);

  // After "a b c", the hypothesis "a b c d" agrees on three tokens, so "a b" is committed and "c
  // d" stays volatile. Testing for at least 1 first keeps the unsigned subtraction from wrapping
  // when nothing agrees.
  const size_t agreedWithPrevious = commonPrefix(prevHypTokens_, tokens);
  // The agreed prefix becomes stable except for its last token, which may still grow.
  if (agreedWithPrevious >= 1 && agreedWithPrevious - 1 > committedTokens_.size()) {
    const size_t keep = std::min(tokens.size(), agreedWithPrevious - 1);
    committedTokens_.assign(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(keep));
  }
  prevHypTokens_ = tokens;

  const std::string_view separator = useSpaces_ ? " " : "";
  Split out;
  out.committed = join(committedTokens_, 0, committedTokens_.size(), separator);
  // The two parts are joined apart, so neither carries the separator that belongs between them.
  out.volatileText =
      join(tokens, std::min(tokens.size(), committedTokens_.size()), tokens.size(), separator);
  return out;
}

}  // namespace viza

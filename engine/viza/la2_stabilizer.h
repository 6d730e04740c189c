// LocalAgreement-2 over a growing hypothesis: the prefix on which the last two hypotheses agree
// (but for its last token) is shown as stable, the rest as volatile; stable words that a new
// hypothesis contradicts are withdrawn.
// Thread rule: one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viza {

class BackendLA2Stabilizer {
 public:
  struct Split {
    std::string committed;
    std::string volatileText;
  };
  struct Tokens {
    std::vector<std::string> tokens;
    bool useSpaces = true;
  };

  // The hypothesis trimmed; a final one (or an empty final one) resets the stabiliser and is
  // all committed.
  Split update(std::string_view hypothesis, bool isFinal);
  // Empties both token lists; the separator choice stays.
  void reset();

  // Words split at white space, or, for text without U+0020, groups of two user-perceived
  // characters (the last may hold one) joined without separators.
  static Tokens tokenize(std::string_view text);

  const std::vector<std::string>& committedTokens() const { return committedTokens_; }
  bool useSpaces() const { return useSpaces_; }

 private:
  std::vector<std::string> committedTokens_;
  std::vector<std::string> prevHypTokens_;
  bool useSpaces_ = true;
};

}  // namespace viza

/*
 * Splits text into bare lower-case words and scores how many reference words turn up among the
 * heard ones, whatever their order; extra heard words cost nothing.
 */
#include "tests/support/spoken_words.h"

#include <cctype>
#include <map>
#include <sstream>

namespace test_support {

std::vector<std::string> spokenWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string kept;
    // Unsigned, because isalnum and tolower are undefined for the negative values a signed char
    // can hold.
    for (const unsigned char c : word) {
      if (std::isalnum(c) || c == '\'') kept.push_back(static_cast<char>(std::tolower(c)));
    }
    if (!kept.empty()) words.push_back(kept);
  }
  return words;
}

double spokenWordShare(const std::vector<std::string>& reference,
                       const std::vector<std::string>& heard) {
  if (reference.empty()) return 0;
  std::map<std::string, int> available;
  for (const std::string& w : heard) ++available[w];
  size_t found = 0;
  for (const std::string& w : reference) {
    // Each match uses up one heard copy: {a, a} against {a} gives 0.5.
    if (available[w] > 0) {
      --available[w];
      ++found;
    }
  }
  return static_cast<double>(found) / static_cast<double>(reference.size());
}

}  // namespace test_support

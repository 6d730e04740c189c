// Words of recognised or reference text, compared the way a listener would: lower case, letters,
// digits and apostrophes only, repeats counted.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The words of `text` split at white space, each lower-cased and stripped of punctuation; pieces
// left empty are dropped.
std::vector<std::string> spokenWords(const std::string& text);

// Share of `reference` (repeats counted) found in `heard`; 0 for an empty reference.
double spokenWordShare(const std::vector<std::string>& reference,
                       const std::vector<std::string>& heard);

}  // namespace test_support

// Won amounts, Celsius and Korean time for the terms of a line.
#include "app/core/deterministic_marginalia.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace studio::ipc {
namespace {

// The amount loses its commas, is scaled by a K, M or B suffix in either case, and is multiplied
// by the rate. Below 만 (10^4) the won are shown whole; above that the largest fitting unit of 만, 억
// (10^8) and 조 (10^12) is used, with one decimal below ten units. So 5.2B at 1400 is 7.28 x 10^12
// won, shown as 7.3조. The unit is chosen before rounding, which is why 10000만 can appear.
TEST(FormatScaledFxToKrw, Table) {
  struct Case {
    std::string amount;
    double rate;
    // Empty for input that isn't a positive finite number, or whose product overflows; a tiny
    // positive amount may still round to ₩0.
    std::optional<std::string> won;
  };
  const Case cases[] = {
      {"5", 1400, "₩7000"},
      {"1,200", 1400, "₩168만"},
      {"30K", 1400, "₩4200만"},
      {"2.5M", 1500, "₩38억"},  // 37.5 rounds to the even 38
      {"5.2B", 1400, "₩7.3조"},
      {"500", 9.2, "₩4600"},
      {"7", 1400, "₩9800"},
      {"7.2", 1400, "₩1.0만"},  // 10080 won: below ten 만, one decimal
      {"0.5", 1, "₩0"},         // ties go to the even neighbour
      {"1.5", 1, "₩2"},
      {"71428.57", 1400, "₩10000만"},  // 99,999,998 won stays below 억
      {"71428.58", 1400, "₩1.0억"},
      {"1k", 1400, "₩140만"},
      {"1m", 1500, "₩15억"},
      {"1b", 1000, "₩1.0조"},
      {",,3,", 1000, "₩3000"},
      {"", 1400, std::nullopt},
      {"0", 1400, std::nullopt},
      {"-3", 1400, std::nullopt},
      {"abc", 1400, std::nullopt},
      {"K", 1400, std::nullopt},
      {"5KK", 1400, std::nullopt},
      {"5 ", 1400, std::nullopt},
      {"inf", 1400, std::nullopt},
      {"nan", 1400, std::nullopt},
      {"1e400", 1400, std::nullopt},
      {"1e306", 1400, std::nullopt},  // the product overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(format_scaled_fx_to_krw(c.amount, c.rate), c.won);
  }
}

// Surrounding brackets, quotes and punctuation don't hide a term. Temperatures follow (F - 32) x 5
// / 9, so 98.6 gives 37.0. Zones match in any case but are noted in capitals, with the hours to
// add for Korea: PST is UTC-8 and KST UTC+9, hence +17h. Repeated terms give one note, and the
// fifth amount shows the limit of four.
TEST(ExtractDeterministicMarginalia, Table) {
  struct Case {
    std::string text;
    std::vector<MarginaliaItem> notes;
  };
  const Case cases[] = {
      {"[시스템] $1,200 and 98.6°F at 3pm PST",
       {{"$1,200", "₩168만", "currency"},
        {"98.6°F", "37.0°C", "unit"},
        {"PST", "KST +17h", "time"}}},
      {"($5), ¥500! €2.5M.",
       {{"$5", "₩7000", "currency"},
        {"¥500", "₩4600", "currency"},
        {"€2.5M", "₩38억", "currency"}}},
      {"$0 $-3 $abc $", {}},
      {"est Est ESTs", {{"EST", "KST +14h", "time"}}},
      {"pdt EDT utc GMT",
       {{"PDT", "KST +16h", "time"},
        {"EDT", "KST +13h", "time"},
        {"UTC", "KST +9h", "time"},
        {"GMT", "KST +9h", "time"}}},
      {"$1 $2 $3 $4 $5",
       {{"$1", "₩1400", "currency"},
        {"$2", "₩2800", "currency"},
        {"$3", "₩4200", "currency"},
        {"$4", "₩5600", "currency"}}},
      {"$5 and $5 again", {{"$5", "₩7000", "currency"}}},
      {"-40°F 32°f °F x°F", {{"-40°F", "-40.0°C", "unit"}, {"32°f", "0.0°C", "unit"}}},
      {"212°F°F", {}},
      {"\"PST.\"", {{"PST", "KST +17h", "time"}}},
      {"PSTX KST cst", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_deterministic_marginalia(c.text), c.notes);
  }
}

}  // namespace
}  // namespace studio::ipc

/*
 * Scans a text word by word and explains amounts, temperatures and time zones by fixed rules. Each
 * word loses its edge punctuation and is then offered to the three matchers in turn. The currency
 * matcher hands the part after the sign to format_scaled_fx_to_krw, which reads the number and
 * picks the Korean unit. Rates and zone offsets are constants, and no state is kept between calls.
 */
#include "app/core/deterministic_marginalia.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "app/core/text_scan.h"

namespace studio::ipc {
namespace {

// Won per single unit of the currency: "¥1,000" becomes 1000 × 9.2 and is shown as "₩9200".
constexpr double kUsdToKrw = 1400;
constexpr double kJpyToKrw = 9.2;
constexpr double kEurToKrw = 1500;

constexpr double kTrillion = 1e12;       // 조
constexpr double kHundredMillion = 1e8;  // 억
constexpr double kTenThousand = 1e4;     // 만
constexpr double kWholeUnitsFrom = 10;   // from here on a scaled amount shows no decimal

// Holds neither currency signs nor the degree sign, so "($30)," is cut to "$30" and still matches.
constexpr std::string_view kTokenEdgeMarks = "!\"'(),.:;?";
constexpr size_t kTimeZoneBytes = 3;

struct TimeZoneNote {
  std::string_view zone;
  std::string_view note;
};
constexpr std::array<TimeZoneNote, 6> kTimeZoneNotes = {{{"PST", "KST +17h"},
                                                         {"PDT", "KST +16h"},
                                                         {"EST", "KST +14h"},
                                                         {"EDT", "KST +13h"},
                                                         {"UTC", "KST +9h"},
                                                         {"GMT", "KST +9h"}}};

// The sign is UTF-8 text of one to three bytes, so it is cut off by its size, not as one
// character.
struct CurrencySign {
  std::string_view sign;
  double rate;
};
constexpr std::array<CurrencySign, 3> kCurrencySigns = {
    {{"$", kUsdToKrw}, {"¥", kJpyToKrw}, {"€", kEurToKrw}}};

constexpr std::array<std::string_view, 2> kFahrenheitSuffixes = {"°F", "°f"};

// Rounds to `decimals` places the way printf does: exactly, ties to even.
std::string fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  // snprintf returns the full length needed, without the terminator. A double can have over 300
  // digits before its point, so a result too long for the buffer is printed again into a string of
  // the exact size.
  const int written = std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  if (written < 0) return {};
  if (static_cast<size_t>(written) < buffer.size()) return std::string(buffer.data(), written);
  std::string large(static_cast<size_t>(written) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%.*f", decimals, value);
  large.resize(static_cast<size_t>(written));
  return large;
}

// The whole text as a decimal number.
std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  // from_chars ignores the locale but does accept "inf" and "nan", which is why callers test for
  // finite values.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A number followed by anything else, such as "30abc", is refused rather than read in part.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view strip_edge_marks(std::string_view token) {
  const size_t first = token.find_first_not_of(kTokenEdgeMarks);
  if (first == std::string_view::npos) return {};
  const size_t last = token.find_last_not_of(kTokenEdgeMarks);
  return token.substr(first, last - first + 1);
}

std::optional<MarginaliaItem> currency_note(std::string_view token) {
  for (const CurrencySign& currency : kCurrencySigns) {
    if (!token.starts_with(currency.sign)) continue;
    std::optional<std::string> won =
        format_scaled_fx_to_krw(token.substr(currency.sign.size()), currency.rate);
    if (!won) return std::nullopt;
    return MarginaliaItem{std::string(token), std::move(*won), "currency"};
  }
  return std::nullopt;
}

std::optional<MarginaliaItem> temperature_note(std::string_view token) {
  for (std::string_view suffix : kFahrenheitSuffixes) {
    if (token.size() < suffix.size() || !token.ends_with(suffix)) continue;
    const std::optional<double> fahrenheit =
        read_decimal(token.substr(0, token.size() - suffix.size()));
    if (!fahrenheit) return std::nullopt;
    // "212°F" gives (212 - 32) × 5 / 9 = 100, shown as "100.0°C".
    const double celsius = (*fahrenheit - 32) * 5 / 9;
    if (!std::isfinite(celsius)) return std::nullopt;
    return MarginaliaItem{std::string(token), fixed(celsius, 1) + "°C", "unit"};
  }
  return std::nullopt;
}

std::optional<MarginaliaItem> time_zone_note(std::string_view token) {
  if (token.size() != kTimeZoneBytes) return std::nullopt;
  // The upper-case form also becomes the term, so "pst" and "PST" in one text count as the same
  // note.
  std::string upper(token);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const TimeZoneNote& zone : kTimeZoneNotes) {
    if (upper == zone.zone) return MarginaliaItem{upper, std::string(zone.note), "time"};
  }
  return std::nullopt;
}

}  // namespace

std::vector<MarginaliaItem> extract_deterministic_marginalia(std::string_view text) {
  std::vector<MarginaliaItem> notes;
  // Keeps the first note for a term and drops later ones, so an amount said twice is explained
  // once and uses one place of the limit.
  auto offer = [&](std::optional<MarginaliaItem> candidate) {
    if (!candidate || notes.size() >= kMaxDeterministicNotes) return;
    for (const MarginaliaItem& note : notes) {
      if (note.term == candidate->term) return;
    }
    notes.push_back(std::move(*candidate));
  };
  for (std::string_view raw : split_white_space(text)) {
    if (notes.size() >= kMaxDeterministicNotes) break;
    const std::string_view token = strip_edge_marks(raw);
    if (token.empty()) continue;
    offer(currency_note(token));
    offer(temperature_note(token));
    offer(time_zone_note(token));
  }
  return notes;
}

std::optional<std::string> format_scaled_fx_to_krw(std::string_view amount, double rate) {
  if (amount.empty()) return std::nullopt;
  std::string digits;
  digits.reserve(amount.size());
  // Commas are dropped wherever they stand; grouping is not checked.
  for (char c : amount) {
    if (c != ',') digits.push_back(c);
  }
  double multiplier = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'B':
      case 'b':
        multiplier = 1e9;
        break;
      case 'M':
      case 'm':
        multiplier = 1e6;
        break;
      case 'K':
      case 'k':
        multiplier = 1e3;
        break;
      default:
        break;
    }
    // One suffix letter at most is removed, so "5KB" leaves "5K", which is not a number and gives
    // no note.
    if (multiplier != 1) digits.pop_back();
  }
  const std::optional<double> value = read_decimal(digits);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  // Tested again below because a finite amount can still overflow once multiplied.
  const double won = rate * (multiplier * *value);
  if (!std::isfinite(won)) return std::nullopt;

  // The units are tried from the largest down. "$30K" is 42,000,000 won, which is 4200 × 10,000
  // and shows as "₩4200만"; "$10" is 14,000 won and shows as "₩1.4만". Amounts in 조 keep one decimal
  // at any size, so "$5.2B" gives "₩7.3조".
  auto scaled = [](double v) { return fixed(v, v >= kWholeUnitsFrom ? 0 : 1); };
  if (won >= kTrillion) return "₩" + fixed(won / kTrillion, 1) + "조";
  if (won >= kHundredMillion) return "₩" + scaled(won / kHundredMillion) + "억";
  if (won >= kTenThousand) return "₩" + scaled(won / kTenThousand) + "만";
  return "₩" + fixed(won, 0);
}

}  // namespace studio::ipc

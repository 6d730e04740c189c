// Side notes that need no model: currency amounts in won, Fahrenheit in Celsius and US time
// zones against Korean time. Every finished line gets them when the backend sent no notes.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/backend_msg.h"

namespace studio::ipc {

inline constexpr size_t kMaxDeterministicNotes = 4;

// At most kMaxDeterministicNotes notes of the kinds "currency", "unit" and "time", in text
// order, one per term. Empty when nothing matches.
std::vector<MarginaliaItem> extract_deterministic_marginalia(std::string_view text);

// The amount ("1,200", "30K", "2.5M", "5.2B") times the rate, as "₩…" with 조, 억 or 만.
// Nothing for an empty amount, one that does not read as a decimal number, and a value that is
// zero, negative or not finite.
std::optional<std::string> format_scaled_fx_to_krw(std::string_view amount, double rate);

}  // namespace studio::ipc

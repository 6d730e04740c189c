// The soak's figures as text, and whether they meet the bounds a live captioning session must
// keep: memory flat, no process left over, no growing lag, no text made up in silence.
// Thread-safe: pure apart from the stream written.
#pragma once

#include <ostream>

#include "bench/live_soak/soak_run.h"

namespace soak {

// Writes the report; true when every bound holds.
bool writeReport(const SoakOptions& options, const SoakRecord& record, std::ostream& out);

}  // namespace soak

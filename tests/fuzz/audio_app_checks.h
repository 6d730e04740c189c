// Checks shared by the harnesses of the two application-list parsers: the picker's ordering and
// clean-up, judged against a plain model of its rules. Aborts (fuzz::fail) on any difference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/audio_app_info.h"

namespace fuzz {

// One line per application, for failure reports.
std::string describe(const std::vector<studio::AudioAppInfo>& apps);

// Runs sort_and_dedup_audio_apps on a copy of `apps` and checks that the result keeps only
// positive pids and non-blank names, is ordered by rank then name bytes with ties in input
// order, never holds two neighbours with one pid, equals the model's list and is left alone by
// a second pass. `detail` names the input in a failure report.
void check_sort_and_dedup(const std::vector<studio::AudioAppInfo>& apps, std::string_view detail);

}  // namespace fuzz

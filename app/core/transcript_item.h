// One finished transcript line as the view keeps it. The operations that make, merge and read
// items live with the transcript model; this is the record.
// Thread rule: values; changed on the UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/core/backend_msg.h"
#include "app/core/shared_text.h"

namespace studio {

struct TranscriptItem {
  uint64_t id = 0;                         // never reused within a run; the first item has 1
  SharedText text;                         // the sentence, trimmed
  std::optional<SharedText> time;          // time label of the line that made the item
  std::optional<SharedText> source;        // "시스템", "마이크" or "영상"
  std::optional<SharedText> speaker;       // as the line gave it
  std::optional<SharedText> translation;   // trimmed, never blank
  std::vector<WordSpan> words;             // in arrival order
  std::vector<MarginaliaItem> marginalia;  // at most kMaxItemMarginalia
  std::optional<ProsodyInfo> prosody;      // of the newest line that carried one
  bool complete = false;                   // no later line merges into it
  bool notice = false;                     // an error or notice line, not speech
};

inline constexpr size_t kMaxItemMarginalia = 4;

}  // namespace studio

/*
 * Turns ids into text and cuts the transcript out of it. Bytes are joined before the UTF-8 check
 * because one character may be spread over several ids.
 */
#include "engine/model/token_decoding.h"

#include "base/unicode.h"
#include "engine/model/model_constants.h"
#include "engine/model/prompt_builder.h"

namespace engine {
namespace {

void removeAll(std::string& text, std::string_view what) {
  // Searching again from the erased spot also removes adjacent copies. An empty pattern would loop
  // forever.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

}  // namespace

std::string decodeTokenIds(std::span<const int32_t> ids, const IdToByteString& idToBytes) {
  std::string bytes;
  for (int32_t id : ids) {
    if (id == kTranscriptMarkerId) {
      bytes += kTranscriptMarker;
      continue;
    }
    if (id > kLastOrdinaryId) continue;
    auto it = idToBytes.find(id);
    if (it != idToBytes.end()) bytes += it->second;
  }
  return base::sanitize_utf8(bytes);
}

std::string transcriptText(std::string_view decoded) {
  std::string text(decoded);
  removeAll(text, "<|im_end|>");
  removeAll(text, "<|endoftext|>");
  // Without a marker the whole text is kept.
  if (size_t at = text.find(kTranscriptMarker); at != std::string::npos) {
    text.erase(0, at + kTranscriptMarker.size());
  }
  return base::trim_white_space(text);
}

}  // namespace engine

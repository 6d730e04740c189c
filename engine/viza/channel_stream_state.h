// One live channel's streaming state; the pass keeps its utterance bookkeeping here.
// Thread rule: used on the session's worker thread only.
#pragma once

#include <string>

namespace viza {

inline constexpr const char* kMicLabel = "마이크";
inline constexpr const char* kSystemLabel = "시스템";
inline constexpr const char* kPhoneLabel = "iPhone";

struct ChannelStreamState {
  explicit ChannelStreamState(std::string channelLabel) : label(std::move(channelLabel)) {}
  std::string label;
};

}  // namespace viza

// What the view holds of history, export and live sharing before their own code lands: the
// history records and the two servers, held as interfaces so their implementations plug in.
// Thread rule: UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/backend_msg.h"

namespace studio {

// A saved transcript file as the history lists it.
struct HistoryEntry {
  std::string path;
  std::string title;
  std::string preview;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// One parsed line of a saved transcript.
struct HistoryLine {
  std::optional<std::string> time;
  std::optional<std::string> source;
  std::string text;
  friend bool operator==(const HistoryLine&, const HistoryLine&) = default;
};

// One caption for the broadcast overlay's clients.
struct ZavovUdodoCaption {
  std::string committed_text;
  std::string volatile_text;
  std::string committed_translation;
  std::string volatile_translation;
  std::string speaker;
  std::string track;  // "host" or "guest"
  float emphasis = 0;
  uint32_t pause_ms = 0;
  uint8_t theme = 0;
  bool badge = false;
  uint64_t timestamp_ms = 0;  // 0: the server stamps the current time
  std::vector<MarginaliaItem> marginalia;
  friend bool operator==(const ZavovUdodoCaption&, const ZavovUdodoCaption&) = default;
};

// One caption for the connected phones.
struct ContinuityCaption {
  std::string committed_text;
  std::string volatile_text;
  std::string committed_translation;
  std::string volatile_translation;
  std::string speaker;
  std::vector<MarginaliaItem> marginalia;
  friend bool operator==(const ContinuityCaption&, const ContinuityCaption&) = default;
};

// The broadcast overlay server. Sending must not block the UI thread; write failures are the
// server's own to handle.
class ZavovUdodoServer {
 public:
  virtual ~ZavovUdodoServer() = default;
  virtual bool running() const = 0;
  // Sends the caption to every client.
  virtual void send_caption(const ZavovUdodoCaption& caption) = 0;
  // Clears the running flag and drops the clients.
  virtual void stop() = 0;
};

// The phone link server. Sending must not block the UI thread.
class ContinuityServer {
 public:
  virtual ~ContinuityServer() = default;
  virtual bool running() const = 0;
  virtual size_t connected_phones() const = 0;
  // Sends the caption to each connected phone.
  virtual void send_caption(const ContinuityCaption& caption) = 0;
  // Clears the running flag, ends the service announcement child and drops the peers.
  virtual void stop() = 0;
};

}  // namespace studio

// What the view holds of history, export and live sharing before their own code lands: the
// history records and the two servers, held as interfaces so their implementations plug in.
// Thread rule: UI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The broadcast overlay server.
class ZavovUdodoServer {
 public:
  virtual ~ZavovUdodoServer() = default;
  // Clears the running flag and drops the clients.
  virtual void stop() = 0;
};

// The phone link server.
class ContinuityServer {
 public:
  virtual ~ContinuityServer() = default;
  // Clears the running flag, ends the service announcement child and drops the peers.
  virtual void stop() = 0;
};

}  // namespace studio

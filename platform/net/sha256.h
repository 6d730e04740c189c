// SHA-256 digests of downloaded content, in lower-case hex.
// Thread rule: one Sha256 object per thread; the free functions share nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hex digits. Ends this object's
  // use: later updates are ignored.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of a byte string.
std::string sha256Hex(std::string_view bytes);

// Digest of a whole file, read in blocks. Fails with the system's error (domain "os") when
// the file cannot be opened or read.
base::Result<std::string> sha256HexOfFile(const std::string& path);

// True for exactly 64 hex digits (either case).
bool isSha256Hex(std::string_view text);

}  // namespace net

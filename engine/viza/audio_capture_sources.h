// The capture objects the live session starts for its channels, behind interfaces so that the
// session runs on the real microphone and loopback_capture tool or, in tests, on fakes.
// Thread rule: a source is started and stopped by one thread at a time; stop() may follow a
// start() made on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/viza/audio_block_queue.h"

namespace viza {

class MicCapture {
 public:
  virtual ~MicCapture() = default;
  // Starts pushing blocks of 4000 samples; returns a description of the input.
  virtual base::Result<std::string> start() = 0;
  // No block is pushed after it returns. Idempotent.
  virtual void stop() = 0;
};

class SystemCapture {
 public:
  virtual ~SystemCapture() = default;
  virtual void start() = 0;
  // Sets the stopped flag and asks a running tool to terminate. Idempotent.
  virtual void stop() = 0;
  // True once the capture has ended and its tool has been reaped.
  virtual bool finished() const = 0;
};

struct CaptureFactory {
  std::function<std::unique_ptr<MicCapture>(std::shared_ptr<AudioBlockQueue> queue)> makeMic;
  // The loopback_capture tool to run, or nothing.
  std::function<std::optional<std::string>()> findTapBinary;
  std::function<std::unique_ptr<SystemCapture>(const std::string& toolPath,
                                               std::shared_ptr<AudioBlockQueue> queue,
                                               const std::vector<int32_t>& targetPids)>
      makeSystem;
};

// "<folder>/<name>" when that is an executable regular file, else nothing. The current folder
// is never searched: an empty or relative folder gives nothing.
std::optional<std::string> executableInFolder(const std::string& folder, const std::string& name);

// The microphone, and the loopback_capture tool found only in the folder of the running
// executable (links resolved).
CaptureFactory deviceCaptureFactory();

}  // namespace viza

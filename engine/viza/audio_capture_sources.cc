/*
 * Binds the capture interfaces to the device recorders and locates the tool that system capture
 * runs. The two adapter classes forward their calls to a recorder they own, and the recorder gets
 * the shared queue it fills. The factory's lambdas capture nothing, so a factory can be copied
 * freely and outlive its creator.
 */
#include "engine/viza/audio_capture_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "engine/model/model_registry.h"
#include "engine/viza/microphone_recorder.h"
#include "engine/viza/system_audio_tap_recorder.h"

namespace viza {
namespace {

class DeviceMic final : public MicCapture {
 public:
  explicit DeviceMic(std::shared_ptr<AudioBlockQueue> queue) : recorder_(std::move(queue)) {}
  base::Result<std::string> start() override { return recorder_.start(); }
  void stop() override { recorder_.stop(); }

 private:
  MicrophoneRecorder recorder_;
};

class DeviceSystemTap final : public SystemCapture {
 public:
  DeviceSystemTap(const std::string& toolPath, std::shared_ptr<AudioBlockQueue> queue,
                  const std::vector<int32_t>& targetPids)
      : recorder_(toolPath, std::move(queue), targetPids) {}
  void start() override { recorder_.start(); }
  void stop() override { recorder_.stop(); }
  bool finished() const override { return recorder_.finished(); }

 private:
  SystemAudioTapRecorder recorder_;
};

}  // namespace

std::optional<std::string> executableInFolder(const std::string& folder, const std::string& name) {
  // Requiring a leading slash keeps the result independent of the working directory: "bin" or
  // "./bin" is refused before the file system is asked.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  const std::string path = folder + "/" + name;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted. The type test is needed
  // because a directory can also pass the X_OK check below.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

CaptureFactory deviceCaptureFactory() {
  CaptureFactory factory;
  factory.makeMic = [](std::shared_ptr<AudioBlockQueue> queue) -> std::unique_ptr<MicCapture> {
    return std::make_unique<DeviceMic>(std::move(queue));
  };
  // The lookup runs on each call and nothing is cached, so a tool that appears or disappears later
  // is noticed at the next start of a system capture.
  factory.findTapBinary = [] {
    return executableInFolder(engine::ModelRegistry::executableDir(),
                              SystemAudioTapRecorder::kToolName);
  };
  factory.makeSystem =
      [](const std::string& toolPath, std::shared_ptr<AudioBlockQueue> queue,
         const std::vector<int32_t>& targetPids) -> std::unique_ptr<SystemCapture> {
    return std::make_unique<DeviceSystemTap>(toolPath, std::move(queue), targetPids);
  };
  return factory;
}

}  // namespace viza

/*
 * Creates the process's single compute device and hands out buffers, command queues and kernel
 * libraries through it. The thread count is settled once, when the device is first requested, and
 * fixes the size of the pool it owns. Buffer and library calls pass straight through and leave no
 * state in the device.
 */
#include "platform/compute/device.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "platform/compute/thread_pool.h"

namespace platform::compute {
namespace {

size_t thread_count_from_environment() {
  size_t threads = std::thread::hardware_concurrency();
  if (const char* value = std::getenv("LC_COMPUTE_THREADS")) {
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 10);
    // The whole value must be a number of at least 1: "8" gives 8, while "8x", "0" and an empty
    // value keep the processor count.
    if (end != value && *end == '\0' && parsed >= 1) threads = size_t(parsed);
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  if (threads == 0) threads = 1;
  return std::min(threads, Device::kMaxComputeThreads);
}

}  // namespace

Device::Device(size_t threads) : pool_(std::make_unique<ThreadPool>(threads)) {
  name_ = "CPU (" + std::to_string(threads) + " threads, " +
          std::string(simd_tier_name(detected_simd_tier())) + ")";
}

// Defined here because the header only forward-declares ThreadPool, and unique_ptr needs the
// complete type to delete it.
Device::~Device() = default;

std::shared_ptr<Device> Device::system_default() {
  static const std::shared_ptr<Device> device = [] {
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // also what lets make_command_queue() call shared_from_this().
    auto made = std::shared_ptr<Device>(new Device(thread_count_from_environment()));
    base::log_line("[compute] ", "device " + made->name());
    return made;
  }();
  return device;
}

size_t Device::compute_threads() const {
  return pool_->size();
}

base::Result<std::shared_ptr<Buffer>> Device::make_buffer(size_t length) const {
  return Buffer::allocate(length);
}

base::Result<std::shared_ptr<Buffer>> Device::make_buffer(const void* bytes, size_t length) const {
  return Buffer::copy_of(bytes, length);
}

base::Result<std::shared_ptr<Buffer>> Device::wrap_no_copy(void* address, size_t length,
                                                           Access access,
                                                           Buffer::Deallocator deallocator) const {
  return Buffer::wrap_no_copy(address, length, access, std::move(deallocator));
}

std::shared_ptr<CommandQueue> Device::make_command_queue() {
  return std::shared_ptr<CommandQueue>(new CommandQueue(shared_from_this()));
}

std::shared_ptr<const KernelLibrary> Device::default_library() const {
  return KernelLibrary::builtin();
}

base::Result<std::shared_ptr<const KernelLibrary>> Device::load_library(
    const std::string& path) const {
  return KernelLibrary::load_file(path);
}

}  // namespace platform::compute

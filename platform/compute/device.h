// The compute device: the CPU, with a persistent pool of kernel threads. It is always present.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/compute/buffer.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/kernel_library.h"

namespace platform::compute {

class ThreadPool;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The process's one device. Its kernel thread count is LC_COMPUTE_THREADS when that is a
  // number from 1 to kMaxComputeThreads, else the processor count (capped likewise).
  static std::shared_ptr<Device> system_default();
  static constexpr size_t kMaxComputeThreads = 64;

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  size_t compute_threads() const;

  // As Buffer::allocate, Buffer::copy_of and Buffer::wrap_no_copy.
  base::Result<std::shared_ptr<Buffer>> make_buffer(size_t length) const;
  base::Result<std::shared_ptr<Buffer>> make_buffer(const void* bytes, size_t length) const;
  base::Result<std::shared_ptr<Buffer>> wrap_no_copy(void* address, size_t length, Access access,
                                                     Buffer::Deallocator deallocator = {}) const;

  // A queue with its own worker thread; kernels of all queues share the device's pool.
  std::shared_ptr<CommandQueue> make_command_queue();

  // The built-in library (what serves when no kernel list file is found).
  std::shared_ptr<const KernelLibrary> default_library() const;
  // As KernelLibrary::load_file.
  base::Result<std::shared_ptr<const KernelLibrary>> load_library(const std::string& path) const;

  // For the queues' workers: the pool that runs kernels.
  ThreadPool& thread_pool() const { return *pool_; }

 private:
  explicit Device(size_t threads);
  std::string name_;
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace platform::compute

// What a command buffer holds between encoding and execution. Internal to the compute layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/job_pool.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/kernels/kernel_table.h"

namespace platform::compute {

struct Command {
  enum class Kind { kDispatch, kCopy, kFill };
  Kind kind = Kind::kDispatch;
  std::string encode_error;  // an encoding mistake, reported when the command would run
  DispatchCall call;         // kDispatch
  // Buffers and inline bytes the command points into, kept alive until it has run.
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::vector<std::shared_ptr<uint8_t[]>> inline_bytes;
  // kCopy / kFill
  std::shared_ptr<Buffer> source, destination;
  size_t source_offset = 0, destination_offset = 0, length = 0;
  uint8_t fill_value = 0;
};

// The queue's worker: one serial thread that runs committed buffers in order.
struct CommandQueue::Worker {
  explicit Worker(std::shared_ptr<Device> owner) : device(std::move(owner)) {}
  std::shared_ptr<Device> device;
  base::SerialQueue serial{"compute-queue"};
  std::atomic<int> fail_next{0};  // fault injection: make_command_buffer gives null
};

struct CommandBufferState {
  std::weak_ptr<CommandQueue::Worker> worker;
  std::shared_ptr<Device> device;

  // Encoding side: touched by the one encoding thread until commit, then by the worker only.
  std::vector<Command> commands;
  bool encoder_open = false;
  bool sealed = false;  // set by commit(): encoders left open record nothing more
  std::vector<std::function<void(const CommandBuffer&)>> handlers;

  std::mutex mutex;
  std::condition_variable finished_signal;
  CommandBufferStatus status = CommandBufferStatus::kNotCommitted;  // guarded by mutex
  std::optional<base::Error> error;                                 // guarded by mutex
  bool finished = false;  // handlers ran; guarded by mutex

  void record_encode_error(std::string message) {
    Command command;
    command.encode_error = std::move(message);
    commands.push_back(std::move(command));
  }
};

// Runs every command of `state` on the device's pool, then the handlers; wakes the waiters.
void execute_command_buffer(const std::shared_ptr<CommandBufferState>& state);

}  // namespace platform::compute

// Ordered, asynchronous execution of encoded work. A command buffer collects compute dispatches
// and buffer copies through encoders; commit() hands it to its queue's single worker thread and
// returns at once. Committed buffers run one after another in commit order, so a buffer sees
// everything that earlier buffers of the same queue wrote. Waiting on the last committed
// buffer therefore waits for all of them.
//
// A dispatch that does not fit its kernel (an unset pipeline or binding, buffers too small for
// the sizes, a read-only output) stops its command buffer with an error; the rest of that
// buffer is skipped and later buffers still run.
//
// Thread-safety: a CommandQueue is thread-safe. A command buffer and its encoders are encoded
// from one thread at a time; status(), error() and wait_until_completed() may be called from
// any thread. Completion handlers run on the queue's worker thread and must not block on the
// same queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel_library.h"

namespace platform::compute {

class Device;
class CommandQueue;
struct CommandBufferState;
void execute_command_buffer(const std::shared_ptr<CommandBufferState>& state);

struct Size3 {
  uint32_t x = 1, y = 1, z = 1;
};

inline constexpr uint32_t kMaxBindings = 16;     // binding indices 0..15
inline constexpr size_t kMaxInlineBytes = 4096;  // set_bytes limit

enum class CommandBufferStatus {
  kNotCommitted,
  kCommitted,  // waiting or running on the worker
  kCompleted,
  kError,  // error() says which command failed and why
};

class ComputeEncoder {
 public:
  ~ComputeEncoder();  // ends the encoding when end_encoding() was not called
  ComputeEncoder(const ComputeEncoder&) = delete;
  ComputeEncoder& operator=(const ComputeEncoder&) = delete;

  // Bindings and the pipeline stay set for the following dispatches of this encoder.
  void set_pipeline(const Pipeline& pipeline);
  // Binds `buffer` from byte `offset` on; the buffer is kept alive until the work has run.
  void set_buffer(std::shared_ptr<Buffer> buffer, size_t offset, uint32_t index);
  // Binds a copy of up to kMaxInlineBytes bytes.
  void set_bytes(const void* bytes, size_t length, uint32_t index);
  template <typename T>
  void set_value(const T& value, uint32_t index) {
    set_bytes(&value, sizeof value, index);
  }
  // Records one dispatch with the current pipeline and bindings.
  void dispatch_threadgroups(Size3 groups, Size3 threads_per_group);
  void dispatch_threads(Size3 threads, Size3 threads_per_group);
  void end_encoding();

 private:
  friend class CommandBuffer;
  explicit ComputeEncoder(std::shared_ptr<CommandBufferState> state);
  struct Bindings;
  std::shared_ptr<CommandBufferState> state_;
  std::unique_ptr<Bindings> bindings_;
  bool ended_ = false;
};

class BlitEncoder {
 public:
  ~BlitEncoder();  // ends the encoding when end_encoding() was not called
  BlitEncoder(const BlitEncoder&) = delete;
  BlitEncoder& operator=(const BlitEncoder&) = delete;

  // Copies `length` bytes; ranges outside either buffer fail the command buffer.
  void copy(std::shared_ptr<Buffer> source, size_t source_offset,
            std::shared_ptr<Buffer> destination, size_t destination_offset, size_t length);
  void fill(std::shared_ptr<Buffer> destination, size_t offset, size_t length, uint8_t value);
  void end_encoding();

 private:
  friend class CommandBuffer;
  explicit BlitEncoder(std::shared_ptr<CommandBufferState> state);
  std::shared_ptr<CommandBufferState> state_;
  bool ended_ = false;
};

class CommandBuffer {
 public:
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // An encoder for this buffer; null while another encoder of it is open or after commit().
  std::unique_ptr<ComputeEncoder> make_compute_encoder();
  std::unique_ptr<BlitEncoder> make_blit_encoder();

  // Runs on the worker after the buffer finished (completed or failed), before waiters wake.
  void add_completed_handler(std::function<void(const CommandBuffer&)> handler);
  // Hands the buffer to the queue and returns at once. An open encoder is ended first.
  // A second call does nothing.
  void commit();
  // Blocks until the buffer has run. Returns at once when it was never committed.
  void wait_until_completed() const;

  CommandBufferStatus status() const;
  // The failure of a kError buffer: kCommandBufferFailed naming the command and the reason.
  std::optional<base::Error> error() const;

 private:
  friend class CommandQueue;
  friend void execute_command_buffer(const std::shared_ptr<CommandBufferState>& state);
  explicit CommandBuffer(std::shared_ptr<CommandBufferState> state);
  std::shared_ptr<CommandBufferState> state_;
};

class CommandQueue {
 public:
  // Finishes every committed buffer, then stops the worker.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // A new, empty command buffer. Null only after fail_next_command_buffers().
  std::shared_ptr<CommandBuffer> make_command_buffer();
  // Blocks until every buffer committed so far has run.
  void wait_until_idle();
  // Fault injection for tests: the next `count` make_command_buffer() calls give null.
  void fail_next_command_buffers(int count);

  struct Worker;  // internal: the worker thread and what it runs with

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<Device> device);
  std::shared_ptr<Worker> worker_;
};

}  // namespace platform::compute

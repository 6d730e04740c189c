/*
 * Records dispatches and blits as commands in a shared CommandBufferState, then replays them on
 * the queue's serial worker. Encoders append to the command list while the buffer is uncommitted;
 * commit() seals it and submits execute_command_buffer, which stops at the first failing command,
 * publishes the status, runs the handlers and finally wakes the waiters. Mistakes found while
 * encoding are stored as commands too, so they surface in order at execution rather than at the
 * call. Status, error and finished are shared between threads under the state's mutex, whereas the
 * command list passes from encoding thread to worker at commit.
 */
#include "platform/compute/command_queue.h"

#include <algorithm>
#include <cstring>

#include "platform/compute/command_state.h"
#include "platform/compute/compute_error.h"
#include "platform/compute/device.h"

namespace platform::compute {

// ---- ComputeEncoder ----

struct ComputeEncoder::Bindings {
  std::optional<Pipeline> pipeline;
  // At most one of buffers[i] and bytes[i] is set, because each setter resets the other; the
  // dispatch code relies on this when it counts and binds.
  std::array<std::shared_ptr<Buffer>, kMaxBindings> buffers{};
  std::array<size_t, kMaxBindings> offsets{};
  // Inline bytes: one allocation each (the values of a dispatch are a few small records).
  std::array<std::shared_ptr<uint8_t[]>, kMaxBindings> bytes{};
  std::array<size_t, kMaxBindings> byte_lengths{};
};

ComputeEncoder::ComputeEncoder(std::shared_ptr<CommandBufferState> state)
    : state_(std::move(state)), bindings_(std::make_unique<Bindings>()) {}

ComputeEncoder::~ComputeEncoder() {
  end_encoding();
}

void ComputeEncoder::set_pipeline(const Pipeline& pipeline) {
  if (!ended_ && !state_->sealed) bindings_->pipeline = pipeline;
}

// A null buffer unbinds the index, since any inline bytes there are dropped as well.
void ComputeEncoder::set_buffer(std::shared_ptr<Buffer> buffer, size_t offset, uint32_t index) {
  if (ended_ || state_->sealed) return;
  if (index >= kMaxBindings) {
    state_->record_encode_error("binding index " + std::to_string(index) + " out of range");
    return;
  }
  bindings_->buffers[index] = std::move(buffer);
  bindings_->offsets[index] = offset;
  bindings_->bytes[index].reset();
}

void ComputeEncoder::set_bytes(const void* bytes, size_t length, uint32_t index) {
  if (ended_ || state_->sealed) return;
  if (index >= kMaxBindings || length > kMaxInlineBytes) {
    state_->record_encode_error("inline bytes at binding " + std::to_string(index) + " (length " +
                                std::to_string(length) + ") out of range");
    return;
  }
  // A zero-length value still gets one byte, so the binding has real storage behind its pointer
  // and counts as set.
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(std::max<size_t>(length, 1));
  if (length > 0) std::memcpy(copy.get(), bytes, length);
  // The old block is replaced, not overwritten, so dispatches already recorded with this index
  // keep the value they were given.
  bindings_->bytes[index] = std::move(copy);
  bindings_->byte_lengths[index] = length;
  bindings_->buffers[index].reset();
  bindings_->offsets[index] = 0;
}

// Takes a snapshot of the current bindings, so later setter calls affect only later dispatches.
// The grid is groups times group size: 3 groups of 8 threads along x give 24.
void ComputeEncoder::dispatch_threadgroups(Size3 groups, Size3 threads_per_group) {
  Size3 threads{groups.x * threads_per_group.x, groups.y * threads_per_group.y,
                groups.z * threads_per_group.z};
  if (ended_ || state_->sealed) return;
  if (!bindings_->pipeline) {
    state_->record_encode_error("dispatch without a pipeline");
    return;
  }
  Command command;
  command.kind = Command::Kind::kDispatch;
  command.call.kernel = bindings_->pipeline->kernel();
  command.call.groups = groups;
  command.call.threads_per_group = threads_per_group;
  command.call.threads = threads;
  // Sized once: growing them binding by binding cost a step of a few hundred dispatches
  // several allocations per dispatch.
  size_t buffers = 0, inline_bytes = 0;
  for (uint32_t i = 0; i < kMaxBindings; ++i) {
    if (bindings_->bytes[i])
      ++inline_bytes;
    else if (bindings_->buffers[i])
      ++buffers;
  }
  command.buffers.reserve(buffers);
  command.inline_bytes.reserve(inline_bytes);
  // The call holds raw pointers. Each bound buffer or byte block is therefore also pushed into the
  // command's owning vectors, which keep those pointers valid until the worker clears the
  // commands.
  for (uint32_t i = 0; i < kMaxBindings; ++i) {
    BoundBuffer& bound = command.call.bindings[i];
    if (const auto& bytes = bindings_->bytes[i]) {
      // Inline bytes are bound as not writable, unlike buffers, which follow their own access
      // mode.
      bound = {bytes.get(), bindings_->byte_lengths[i], true, false};
      command.inline_bytes.push_back(bytes);
    } else if (const auto& buffer = bindings_->buffers[i]) {
      size_t offset = bindings_->offsets[i];
      // An offset equal to the length is accepted and binds zero bytes. Checking here also keeps
      // the subtraction below from wrapping.
      if (offset > buffer->length()) {
        state_->record_encode_error("binding " + std::to_string(i) + " offset " +
                                    std::to_string(offset) + " past the buffer's " +
                                    std::to_string(buffer->length()) + " bytes");
        // The half-built command is discarded; the error command just recorded stands in its
        // place.
        return;
      }
      bound = {static_cast<uint8_t*>(buffer->contents()) + offset, buffer->length() - offset, true,
               buffer->writable()};
      command.buffers.push_back(buffer);
    }
  }
  state_->commands.push_back(std::move(command));
}

// Rounds up to whole groups, then restores the exact thread count. For 100 threads in groups of
// 32, (100 + 31) / 32 gives 4 groups, which dispatch_threadgroups records as 128 threads; the
// override sets it back to 100.
void ComputeEncoder::dispatch_threads(Size3 threads, Size3 threads_per_group) {
  auto groups_of = [](uint32_t total, uint32_t per) {
    // A zero group size yields zero groups instead of a division by zero.
    return per == 0 ? 0 : (total + per - 1) / per;
  };
  Size3 groups{groups_of(threads.x, threads_per_group.x), groups_of(threads.y, threads_per_group.y),
               groups_of(threads.z, threads_per_group.z)};
  // An ended or sealed encoder records nothing, and then back() would be an earlier command whose
  // grid must stay untouched. The encode_error test is needed too, because error commands carry
  // the default kind, kDispatch.
  size_t before = state_->commands.size();
  dispatch_threadgroups(groups, threads_per_group);
  // Keep the exact grid: kernels that take their row count from it must not see rounding.
  if (state_->commands.size() > before &&
      state_->commands.back().kind == Command::Kind::kDispatch &&
      state_->commands.back().encode_error.empty()) {
    state_->commands.back().call.threads = threads;
  }
}

void ComputeEncoder::end_encoding() {
  // A repeated call, such as the destructor's after an explicit one, must not clear encoder_open,
  // since a newer encoder may hold it by then.
  if (ended_ || state_->sealed) return;
  ended_ = true;
  state_->encoder_open = false;
}

// ---- BlitEncoder ----

BlitEncoder::BlitEncoder(std::shared_ptr<CommandBufferState> state) : state_(std::move(state)) {}

BlitEncoder::~BlitEncoder() {
  end_encoding();
}

// Ranges and null buffers are not checked here; run_blit checks them when the command runs.
void BlitEncoder::copy(std::shared_ptr<Buffer> source, size_t source_offset,
                       std::shared_ptr<Buffer> destination, size_t destination_offset,
                       size_t length) {
  if (ended_ || state_->sealed) return;
  Command command;
  command.kind = Command::Kind::kCopy;
  command.source = std::move(source);
  command.destination = std::move(destination);
  command.source_offset = source_offset;
  command.destination_offset = destination_offset;
  command.length = length;
  state_->commands.push_back(std::move(command));
}

void BlitEncoder::fill(std::shared_ptr<Buffer> destination, size_t offset, size_t length,
                       uint8_t value) {
  if (ended_ || state_->sealed) return;
  Command command;
  command.kind = Command::Kind::kFill;
  command.destination = std::move(destination);
  command.destination_offset = offset;
  command.length = length;
  command.fill_value = value;
  state_->commands.push_back(std::move(command));
}

void BlitEncoder::end_encoding() {
  if (ended_ || state_->sealed) return;
  ended_ = true;
  state_->encoder_open = false;
}

// ---- CommandBuffer ----

CommandBuffer::CommandBuffer(std::shared_ptr<CommandBufferState> state)
    : state_(std::move(state)) {}

// Committed work keeps its state alive on the worker; dropping the buffer never waits, so a
// handler may drop buffers of the same queue without blocking the worker on itself.
CommandBuffer::~CommandBuffer() = default;

std::unique_ptr<ComputeEncoder> CommandBuffer::make_compute_encoder() {
  // Both factories test the same flag, so compute and blit encoders of one buffer cannot be open
  // together and their commands stay in encoding order.
  if (state_->encoder_open || status() != CommandBufferStatus::kNotCommitted) return nullptr;
  state_->encoder_open = true;
  return std::unique_ptr<ComputeEncoder>(new ComputeEncoder(state_));
}

std::unique_ptr<BlitEncoder> CommandBuffer::make_blit_encoder() {
  if (state_->encoder_open || status() != CommandBufferStatus::kNotCommitted) return nullptr;
  state_->encoder_open = true;
  return std::unique_ptr<BlitEncoder>(new BlitEncoder(state_));
}

void CommandBuffer::add_completed_handler(std::function<void(const CommandBuffer&)> handler) {
  // A handler added after commit is dropped, because the worker may already be taking the list.
  if (status() == CommandBufferStatus::kNotCommitted)
    state_->handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  {
    // Test and change happen under one lock, so of two concurrent commits just one goes on to
    // submit.
    std::lock_guard lock(state_->mutex);
    if (state_->status != CommandBufferStatus::kNotCommitted) return;
    state_->status = CommandBufferStatus::kCommitted;
  }
  state_->encoder_open = false;
  // Must come before submit: the worker may start at once, and from then on encoders must leave
  // the command list alone.
  state_->sealed = true;
  // The state refers to its worker weakly, so a buffer that outlives its queue gets null here and
  // fails instead of keeping the worker alive.
  auto worker = state_->worker.lock();
  auto state = state_;
  if (!worker || !worker->serial.submit([state] { execute_command_buffer(state); })) {
    // No worker will run this buffer, so finished is set here; otherwise wait_until_completed
    // would block forever.
    std::lock_guard lock(state_->mutex);
    state_->status = CommandBufferStatus::kError;
    state_->error = compute_error(ComputeError::kCommandBufferFailed, "명령 큐가 닫힘");
    state_->finished = true;
    state_->finished_signal.notify_all();
  }
}

void CommandBuffer::wait_until_completed() const {
  std::unique_lock lock(state_->mutex);
  if (state_->status == CommandBufferStatus::kNotCommitted) return;
  // Waits on finished rather than status, which already reads completed or failed while the
  // handlers are still running.
  state_->finished_signal.wait(lock, [&] { return state_->finished; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::optional<base::Error> CommandBuffer::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

// ---- execution ----

namespace {

base::Result<void> run_blit(const Command& command) {
  const auto& dst = command.destination;
  if (!dst) return std::unexpected(compute_error(ComputeError::kInvalidDispatch, "no destination"));
  auto fits = [](const Buffer& buffer, size_t offset, size_t length) {
    // Comparing with the remaining space avoids overflow. In a 16-byte buffer at offset 8, a
    // length near the size_t maximum would wrap if added to the offset, but here it is simply
    // greater than 8.
    return offset <= buffer.length() && length <= buffer.length() - offset;
  };
  if (!fits(*dst, command.destination_offset, command.length))
    return std::unexpected(
        compute_error(ComputeError::kInvalidDispatch, "destination range outside the buffer"));
  if (!dst->writable())
    return std::unexpected(
        compute_error(ComputeError::kInvalidDispatch, "destination is read-only"));
  auto* to = static_cast<uint8_t*>(dst->contents()) + command.destination_offset;
  // A fill has no source, so it returns before the source checks.
  if (command.kind == Command::Kind::kFill) {
    std::memset(to, command.fill_value, command.length);
    return {};
  }
  const auto& src = command.source;
  if (!src || !fits(*src, command.source_offset, command.length))
    return std::unexpected(
        compute_error(ComputeError::kInvalidDispatch, "source range outside the buffer"));
  // Source and destination may be overlapping ranges of one buffer, which memcpy does not allow.
  std::memmove(to, static_cast<const uint8_t*>(src->contents()) + command.source_offset,
               command.length);
  return {};
}

// The index counts from zero over the whole buffer, recorded encoding errors included, so the
// third command, if a copy, reads "command 2 (copy)".
std::string command_label(const Command& command, size_t index) {
  std::string label = "command " + std::to_string(index) + " (";
  switch (command.kind) {
    case Command::Kind::kDispatch:
      label += kernel_name(command.call.kernel);
      break;
    case Command::Kind::kCopy:
      label += "copy";
      break;
    case Command::Kind::kFill:
      label += "fill";
      break;
  }
  return label + ")";
}

}  // namespace

namespace {

// How many commands ahead a dispatch looks for the next one that streams through memory (a
// product after a norm or a rotation).
constexpr size_t kStreamLookahead = 3;

// For command 4 this examines 5, 6 and 7 at most. Blits and failed encodings are skipped but still
// use up the window; an empty hint means no stream was found.
StreamHint next_stream(const std::vector<Command>& commands, size_t i) {
  for (size_t j = i + 1; j < commands.size() && j <= i + kStreamLookahead; ++j) {
    const Command& next = commands[j];
    if (next.kind != Command::Kind::kDispatch || !next.encode_error.empty()) continue;
    StreamHint hint = dispatch_stream(next.call);
    if (hint.base != nullptr) return hint;
  }
  return {};
}

}  // namespace

// Runs on the worker thread. The order of the later steps matters: release the commands, publish
// the status, call the handlers, set finished, then destroy the handlers.
void execute_command_buffer(const std::shared_ptr<CommandBufferState>& state) {
  std::optional<base::Error> failure;
  for (size_t i = 0; i < state->commands.size() && !failure; ++i) {
    const Command& command = state->commands[i];
    base::Result<void> result;
    if (!command.encode_error.empty()) {
      result = std::unexpected(compute_error(ComputeError::kInvalidDispatch, command.encode_error));
    } else if (command.kind == Command::Kind::kDispatch) {
      result =
          run_dispatch(command.call, state->device->thread_pool(), next_stream(state->commands, i));
    } else {
      result = run_blit(command);
    }
    if (!result) {
      failure = compute_error(ComputeError::kCommandBufferFailed,
                              command_label(command, i) + ": " + result.error().message);
    }
  }
  state->commands.clear();  // drops the buffers the commands kept alive
  {
    // Published before the handlers run so that they can read the outcome. The lock is released
    // first because status() and error() take the same mutex.
    std::lock_guard lock(state->mutex);
    state->status = failure ? CommandBufferStatus::kError : CommandBufferStatus::kCompleted;
    state->error = failure;
  }
  // Handlers may hold the last reference to their own buffer: they are destroyed only after
  // `finished` is set, so that buffer's destructor does not wait for itself.
  auto handlers = std::move(state->handlers);
  if (!handlers.empty()) {
    CommandBuffer view(state);  // the handlers' argument: the same state as the caller's
    // finished is still false here, so a handler that waited for its own buffer would never
    // return.
    for (auto& handler : handlers) handler(view);
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finished_signal.notify_all();
  }
  handlers.clear();
}

// ---- CommandQueue ----

CommandQueue::CommandQueue(std::shared_ptr<Device> device)
    : worker_(std::make_shared<Worker>(std::move(device))) {}

CommandQueue::~CommandQueue() {
  // Drains the submitted buffers before shutdown; commits that find the serial queue closed take
  // the error path in commit().
  worker_->serial.wait_idle();
  worker_->serial.shutdown();
}

std::shared_ptr<CommandBuffer> CommandQueue::make_command_buffer() {
  int pending = worker_->fail_next.load();
  // Claims one injected failure atomically. A failed exchange reloads pending, so concurrent
  // callers cannot use the same failure twice: with a count of 2, exactly two calls return null.
  while (pending > 0 && !worker_->fail_next.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return nullptr;
  auto state = std::make_shared<CommandBufferState>();
  state->worker = worker_;
  state->device = worker_->device;
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(std::move(state)));
}

void CommandQueue::wait_until_idle() {
  worker_->serial.wait_idle();
}

void CommandQueue::fail_next_command_buffers(int count) {
  // Replaces any remaining count rather than adding to it, so 0 cancels the injection.
  worker_->fail_next.store(count);
}

}  // namespace platform::compute

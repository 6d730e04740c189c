// The command queue: commit returns at once, one worker runs buffers in commit order, waiting
// on the last waits for all, a failing dispatch stops only its own buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "platform/compute/compute_error.h"
#include "platform/compute/device.h"

namespace {

namespace pc = platform::compute;

// Unwraps the allocation for the tests below. They rely on its contents starting at zero when they
// check that a byte was not written.
std::shared_ptr<pc::Buffer> bytes_buffer(size_t length) {
  return pc::Buffer::allocate(length).value();
}

// Order is checked twice: the byte chain shows the order in which the work ran, and the order
// vector shows the order in which the handlers ran. If buffer 5 ran before buffer 4 it would copy
// a zero, and the later bytes would inherit it.
TEST(CommandQueue, RunsBuffersInCommitOrder) {
  // Buffer 0 writes byte 0; buffer i copies byte i-1 to byte i. Any reordering leaves a zero.
  constexpr size_t kBuffers = 300;
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  auto data = bytes_buffer(kBuffers);
  std::vector<std::shared_ptr<pc::CommandBuffer>> committed;
  std::mutex order_mutex;
  std::vector<size_t> order;
  for (size_t i = 0; i < kBuffers; ++i) {
    auto cb = queue->make_command_buffer();
    auto blit = cb->make_blit_encoder();
    if (i == 0) {
      blit->fill(data, 0, 1, 0x5c);
    } else {
      blit->copy(data, i - 1, data, i, 1);
    }
    blit->end_encoding();
    // The index is captured by value because the loop variable moves on before the handler runs.
    // The vector is shared with the queue's worker, hence the lock here and around the final
    // check.
    cb->add_completed_handler([&, i](const pc::CommandBuffer&) {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    cb->commit();
    committed.push_back(cb);
  }
  // Waiting on the last buffer stands for all 300, since they run in commit order. The size check
  // below also needs this wait to return only after the last handler has pushed its index.
  committed.back()->wait_until_completed();
  for (const auto& cb : committed) EXPECT_EQ(cb->status(), pc::CommandBufferStatus::kCompleted);
  const auto* bytes = data->as<const uint8_t>();
  for (size_t i = 0; i < kBuffers; ++i) ASSERT_EQ(bytes[i], 0x5c) << "byte " << i;
  std::lock_guard lock(order_mutex);
  ASSERT_EQ(order.size(), kBuffers);
  for (size_t i = 0; i < kBuffers; ++i) EXPECT_EQ(order[i], i);
}

// The first buffer's handler parks the worker until release is set, which holds the queue in a
// known state while the second buffer is inspected. If commit ran the handler on the calling
// thread, the first commit would never return.
TEST(CommandQueue, CommitDoesNotWaitForTheWork) {
  auto queue = pc::Device::system_default()->make_command_queue();
  std::promise<void> release;
  // A shared future can be copied into the handler; a plain std::future cannot.
  std::shared_future<void> released = release.get_future().share();
  auto first = queue->make_command_buffer();
  first->add_completed_handler([released](const pc::CommandBuffer&) { released.wait(); });
  first->commit();  // returns although its handler blocks the worker
  auto data = bytes_buffer(16);
  auto second = queue->make_command_buffer();
  {
    // The encoder goes out of scope before the commit, which takes the place of an end_encoding
    // call here.
    auto blit = second->make_blit_encoder();
    blit->fill(data, 0, 16, 1);
  }
  second->commit();
  // This reads a stable state and not a race: the worker is still held in the first handler, so
  // the second buffer can neither start nor write its bytes.
  EXPECT_EQ(second->status(), pc::CommandBufferStatus::kCommitted)
      << "a later buffer must not overtake the one still running";
  EXPECT_EQ(data->as<uint8_t>()[0], 0);
  // The release must come before the wait, or the worker and this thread would block each other
  // for good.
  release.set_value();
  second->wait_until_completed();
  EXPECT_EQ(first->status(), pc::CommandBufferStatus::kCompleted);
  EXPECT_EQ(second->status(), pc::CommandBufferStatus::kCompleted);
  EXPECT_EQ(data->as<uint8_t>()[15], 1);
}

// The bad buffer would fill bytes 0 to 7 with 9, and the good one fills bytes 4 to 7 with 7. Byte
// 0 still being 0 shows that the rest of the bad buffer was skipped, and byte 4 being 7 shows that
// the next buffer ran.
TEST(CommandQueue, AFailingDispatchStopsOnlyItsBuffer) {
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  auto pipeline = device->default_library()->make_pipeline("qwen_rms_norm_1024").value();
  auto data = bytes_buffer(8);
  auto bad = queue->make_command_buffer();
  {
    auto encoder = bad->make_compute_encoder();
    encoder->set_pipeline(pipeline);
    uint32_t rows = 4;
    // Binding 0 is the lowest one left unset, and the error text checked below must name it along
    // with the kernel.
    encoder->set_value(rows, 3);  // input, weight and output left unbound
    encoder->dispatch_threadgroups({1, rows, 1}, {32, 1, 1});
  }
  {
    auto blit = bad->make_blit_encoder();
    blit->fill(data, 0, 8, 9);  // skipped: it follows the failed dispatch
  }
  bad->commit();
  auto good = queue->make_command_buffer();
  {
    auto blit = good->make_blit_encoder();
    blit->fill(data, 4, 4, 7);
  }
  good->commit();
  // The bad buffer was committed first, so its status and error are settled once the good one
  // completes.
  good->wait_until_completed();
  ASSERT_EQ(bad->status(), pc::CommandBufferStatus::kError);
  auto error = bad->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, int(pc::ComputeError::kCommandBufferFailed));
  EXPECT_NE(error->message.find("qwen_rms_norm_1024"), std::string::npos) << error->message;
  EXPECT_NE(error->message.find("binding 0"), std::string::npos) << error->message;
  EXPECT_EQ(good->status(), pc::CommandBufferStatus::kCompleted);
  EXPECT_EQ(data->as<uint8_t>()[0], 0);
  EXPECT_EQ(data->as<uint8_t>()[4], 7);
}

// One fill that must fail: length bytes at offset in a heap buffer of buffer_length bytes. With
// read_only set, buffer_length is ignored and the target is a one-page read-only view.
struct BlitFault {
  const char* name;
  size_t buffer_length;
  size_t offset;
  size_t length;
  bool read_only;
};

class BlitFaults : public testing::TestWithParam<BlitFault> {};

TEST_P(BlitFaults, FailTheBufferWithoutTouchingMemory) {
  const BlitFault& c = GetParam();
  constexpr size_t kPages = 1;
  void* memory = std::aligned_alloc(pc::kPageBytes, kPages * pc::kPageBytes);
  // aligned_alloc leaves the contents undefined, so the page is cleared for the zero check below
  // to mean something.
  std::memset(memory, 0, pc::kPageBytes);
  auto target =
      c.read_only ? pc::Buffer::wrap_no_copy(memory, pc::kPageBytes, pc::Access::kReadOnly).value()
                  : pc::Buffer::allocate(c.buffer_length).value();
  auto queue = pc::Device::system_default()->make_command_queue();
  auto cb = queue->make_command_buffer();
  {
    auto blit = cb->make_blit_encoder();
    blit->fill(target, c.offset, c.length, 0xff);
  }
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), pc::CommandBufferStatus::kError);
  // The whole target is checked, so a fill clipped to the buffer fails too: in past_end, 60 + 8 =
  // 68 exceeds 64, and not even bytes 60 to 63 may change.
  const auto* bytes = target->as<const uint8_t>();
  for (size_t i = 0; i < target->length(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The target may be a view over memory, so this reference goes before the block is freed.
  target.reset();
  std::free(memory);
}

// In huge_length, 1 + SIZE_MAX wraps to 0, which a plain test of offset + length against 64 would
// let through. A start past the end fails even with length 0, and the read-only fill would fit its
// page, so access is its sole fault.
INSTANTIATE_TEST_SUITE_P(Ranges, BlitFaults,
                         testing::Values(BlitFault{"past_end", 64, 60, 8, false},
                                         BlitFault{"offset_past_end", 64, 65, 0, false},
                                         BlitFault{"huge_length", 64, 1, SIZE_MAX, false},
                                         BlitFault{"read_only", 0, 0, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandQueue, EncodersOneAtATimeAndNoneAfterCommit) {
  auto queue = pc::Device::system_default()->make_command_queue();
  auto cb = queue->make_command_buffer();
  auto first = cb->make_compute_encoder();
  ASSERT_TRUE(first);
  EXPECT_FALSE(cb->make_blit_encoder()) << "an encoder is still open";
  first->end_encoding();
  // The encoder made here is a temporary that ends with the statement, so none is open at the
  // commit.
  EXPECT_TRUE(cb->make_blit_encoder());
  cb->commit();
  cb->wait_until_completed();
  EXPECT_FALSE(cb->make_compute_encoder());
}

// Nothing will ever complete this buffer, so a wait that looked only for completion would hang. It
// must return and leave the status as it was.
TEST(CommandQueue, WaitOnAnUncommittedBufferReturns) {
  auto queue = pc::Device::system_default()->make_command_queue();
  auto cb = queue->make_command_buffer();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), pc::CommandBufferStatus::kNotCommitted);
}

// The injected count is used up one request at a time: two requests give nothing and the third
// succeeds.
TEST(CommandQueue, InjectedFailureGivesNoBuffer) {
  auto queue = pc::Device::system_default()->make_command_queue();
  queue->fail_next_command_buffers(2);
  EXPECT_FALSE(queue->make_command_buffer());
  EXPECT_FALSE(queue->make_command_buffer());
  EXPECT_TRUE(queue->make_command_buffer());
}

TEST(CommandQueue, AHandlerMayDropTheLastReferenceToItsBuffer) {
  auto queue = pc::Device::system_default()->make_command_queue();
  std::promise<void> done;
  {
    auto cb = queue->make_command_buffer();
    std::shared_ptr<pc::CommandBuffer> keep = cb;
    // The handler holds a reference to the buffer that holds the handler. Once cb leaves the
    // block, that captured copy is the test's last reference, so the buffer may be destroyed from
    // within the worker's own handling of it.
    cb->add_completed_handler(
        [keep, &done](const pc::CommandBuffer&) mutable { done.set_value(); });
    cb->commit();
  }
  done.get_future().wait();
  // The worker may still be inside set_value or letting go of the buffer when the future becomes
  // ready. Waiting for idle keeps done alive until it has finished.
  queue->wait_until_idle();
}

TEST(CommandQueue, AHandlerMayDropALaterQueuedBuffer) {
  // The worker runs the handler while the later buffer still waits behind it: dropping that
  // buffer there must not wait for it.
  auto queue = pc::Device::system_default()->make_command_queue();
  auto data = bytes_buffer(1);
  auto first = queue->make_command_buffer();
  auto later = queue->make_command_buffer();
  std::promise<void> later_committed;
  auto committed = later_committed.get_future().share();
  {
    auto blit = later->make_blit_encoder();
    blit->fill(data, 0, 1, 4);
  }
  // The extra level of shared_ptr lets the handler, whose captures are const, clear the one
  // pointer it shares with this test.
  auto holder = std::make_shared<std::shared_ptr<pc::CommandBuffer>>(later);
  // The handler waits until later has been committed and the test's own reference dropped; without
  // that, its reset could come first and would not be the last release.
  first->add_completed_handler([holder, committed](const pc::CommandBuffer&) {
    committed.wait();
    holder->reset();
  });
  first->commit();
  later->commit();
  later.reset();
  later_committed.set_value();
  // No handle is left to wait on, so the test waits for the queue. The byte must still be 4:
  // dropping a committed buffer does not cancel its work.
  queue->wait_until_idle();
  EXPECT_EQ(data->as<uint8_t>()[0], 4);
}

TEST(CommandQueue, DroppingTheQueueFinishesCommittedWork) {
  auto data = bytes_buffer(1);
  std::shared_ptr<pc::CommandBuffer> cb;
  {
    auto queue = pc::Device::system_default()->make_command_queue();
    cb = queue->make_command_buffer();
    auto blit = cb->make_blit_encoder();
    blit->fill(data, 0, 1, 3);
    // The encoder shares a block with the commit and would still be open at that point, so it is
    // ended by hand.
    blit->end_encoding();
    cb->commit();
  }
  // There is no wait before this check: destroying the queue at the end of the block must itself
  // have finished the buffer.
  EXPECT_EQ(cb->status(), pc::CommandBufferStatus::kCompleted);
  EXPECT_EQ(data->as<uint8_t>()[0], 3);
}

}  // namespace

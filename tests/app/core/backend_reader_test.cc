/*
 * Tests the path from raw bytes in a pipe to events on a channel. The line tests read through
 * LineReader directly and look at how the stream is split. The backend tests hand the read end to
 * spawn_backend, which posts one message per non-blank line and finishes with an end-of-stream
 * event. They also cover bytes that aren't UTF-8, a failing read and a receiver that has gone.
 * Each wait on the channel or on poll has a time limit.
 */
#include "app/core/backend_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/core/line_reader.h"
#include "tests/app/core/backend_msg_print.h"

namespace studio {
namespace {

// Generous guard so a broken reader fails the test instead of hanging it.
constexpr std::chrono::seconds kReceiveGuard{30};
// Serves both as the time limit of one poll and as the number of rounds; with a sleep of 1 ms per
// round, the loop also lasts about 30 seconds at least before it gives up.
constexpr int kPollGuardMs = 30000;

// The destructor closes the write end only. The read end belongs to whoever reads: spawn_backend
// closes it itself, and read_all_lines does so by hand.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    // Marks the end as closed, so the destructor doesn't close the number again after it may have
    // been reused for another file.
    write_fd = -1;
  }
  ~Pipe() { close_write(); }
};

// A pipe may take fewer bytes than offered, so the rest is offered again until nothing is left.
// The ASSERT macro needs a function returning void and leaves just this function.
void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(wrote, 0);
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

std::vector<std::string> read_all_lines(const std::string& bytes) {
  Pipe pipe;
  std::vector<std::string> lines;
  // A writer thread, as the stream may exceed the pipe's buffer.
  std::thread writer([&] {
    write_fully(pipe.write_fd, bytes);
    // Without this close the reader would never see the end of the stream and would wait forever
    // after the last line.
    pipe.close_write();
  });
  LineReader reader(pipe.read_fd);
  std::string line;
  while (reader.next_line(&line) == LineReader::Outcome::Line) lines.push_back(line);
  // The thread uses bytes and pipe by reference, so it must finish before either goes away.
  writer.join();
  ::close(pipe.read_fd);
  return lines;
}

BackendMsg status(std::string text) {
  return BackendMsg{BackendMsg::Status{std::move(text)}};
}

// Collects events until end of stream.
std::vector<Event> collect(base::Channel<Event>& channel) {
  std::vector<Event> events;
  for (;;) {
    // No event in time records a failure and returns what has arrived so far, so the caller's
    // comparison shows how far the stream got.
    std::optional<Event> event = channel.receive_for(kReceiveGuard);
    if (!event) {
      ADD_FAILURE() << "no end of stream";
      return events;
    }
    events.push_back(std::move(*event));
    if (events.back().is_end_of_stream()) return events;
  }
}

TEST(LineReader, SplitsAroundTheBufferBoundary) {
  // Every line length near the buffer size, with the CR LF falling on each side of the boundary.
  for (size_t length = LineReader::kBufferBytes - 4; length <= LineReader::kBufferBytes + 4;
       ++length) {
    // At a length of kBufferBytes - 1, for example, the carriage return is the last byte that fits
    // in a buffer and the line feed is the first byte after it.
    SCOPED_TRACE(length);
    const std::string first(length, 'x');
    const std::vector<std::string> lines = read_all_lines(first + "\r\nsecond\n\r\nlast");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "last");
  }
}

// One carriage return is dropped, and only directly before a line feed: "a\r\r\n" gives "a\r". A
// last line without a line feed keeps its own. An empty stream has no lines, while a lone line
// feed makes one empty line.
TEST(LineReader, KeepsCarriageReturnsNotBeforeALineFeed) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last\r"}},
      {"one\ntwo", {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(read_all_lines(c.stream), c.lines);
  }
}

// The line has to be put together from more than forty buffers without losing bytes at the joins.
TEST(LineReader, ReadsOneLineFarLongerThanTheBuffer) {
  const std::string huge(LineReader::kBufferBytes * 40 + 3, 'y');
  const std::vector<std::string> lines = read_all_lines(huge + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], huge);
}

// Empty lines and lines of white space, U+3000 included, must give no event, while text that isn't
// JSON becomes a Status without its line ending.
TEST(BackendReader, StreamGivesExactlyItsMessagesThenEndOfStream) {
  const std::string long_msg(20000, 'z');
  const std::string stream = std::string(R"({"type":"status","msg":"a"})") + "\r\n" + "\n" +
                             " \t \n" + "\r\n" + "\xE3\x80\x80\n" +  // U+3000 alone
                             "not json\r\n" + R"({"type":"status","msg":")" + long_msg + "\"}\n" +
                             R"({"type":"final","text":"끝"})" + "\n" +
                             R"({"type":"level","rms":0.5})";  // no final line feed
  Pipe pipe;
  // The stream is written before anything reads it, so it must fit in the pipe's buffer, 64 KiB by
  // default on Linux; a larger one would block here.
  write_fully(pipe.write_fd, stream);
  pipe.close_write();
  auto [sender, receiver] = base::make_channel<Event>();
  spawn_backend(pipe.read_fd, sender);
  // The test gives up its own sender, so it doesn't hold the channel open itself.
  sender.reset();

  BackendMsg::Text text;
  text.text = "끝";
  const std::vector<Event> expected = {
      Event::message(status("a")),
      Event::message(status("not json")),
      Event::message(status(long_msg)),
      Event::message(BackendMsg{text}),
      Event::message(BackendMsg{BackendMsg::Level{0.5f}}),
      Event::end_of_stream(),
  };
  EXPECT_EQ(collect(*receiver), expected);
  EXPECT_FALSE(receiver->try_receive().has_value());
}

TEST(BackendReader, BadBytesDoNotEndTheStream) {
  Pipe pipe;
  write_fully(pipe.write_fd, "\xFF\xFE bad\n{\"type\":\"level\",\"rms\":1}\n");
  pipe.close_write();
  auto [sender, receiver] = base::make_channel<Event>();
  spawn_backend(pipe.read_fd, sender);
  sender.reset();
  const std::vector<Event> events = collect(*receiver);
  ASSERT_EQ(events.size(), 3u);
  const BackendMsg& first = std::get<Event::Message>(events[0].kind).msg;
  const auto* bad = std::get_if<BackendMsg::Status>(&first.kind);
  ASSERT_NE(bad, nullptr);
  // The number of replacement characters is left open; the readable rest must survive and at least
  // one must be present.
  EXPECT_TRUE(bad->msg.ends_with(" bad"));
  EXPECT_NE(bad->msg.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(events[1], Event::message(BackendMsg{BackendMsg::Level{1.0f}}));
}

TEST(BackendReader, ReadErrorEndsTheStream) {
  // Reading a folder fails with EISDIR.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening the folder has to work, so that the failure comes from the read inside the reader.
  ASSERT_GE(folder, 0);
  auto [sender, receiver] = base::make_channel<Event>();
  spawn_backend(folder, sender);
  sender.reset();
  EXPECT_EQ(collect(*receiver), std::vector<Event>{Event::end_of_stream()});
}

// With the receiver dropped beforehand, the first send is refused. The reader must then close its
// end, or a backend could go on writing to a pipe that nobody reads.
TEST(BackendReader, GoneReceiverClosesThePipe) {
  Pipe pipe;
  auto [sender, receiver] = base::make_channel<Event>();
  { auto dropped = std::move(receiver); }
  spawn_backend(pipe.read_fd, sender);
  write_fully(pipe.write_fd, "{\"type\":\"level\",\"rms\":1}\n");
  // The reader closes its end after the refused send; the write end then reports an error.
  pollfd watch{pipe.write_fd, POLLOUT, 0};
  for (int waited_ms = 0; waited_ms < kPollGuardMs; ++waited_ms) {
    ASSERT_EQ(::poll(&watch, 1, kPollGuardMs), 1);
    if (watch.revents & POLLERR) break;
    // Writable but still open: the reader has not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.revents & POLLERR) << "the reader kept the pipe open";
}

}  // namespace
}  // namespace studio

/*
 * Checks that events come out of the emitter as whole, compact JSON lines, and that a vanished
 * reader marks it broken without stalling the caller. Most tests give the emitter the write end of
 * an EventPipe; collect drains the other end on a thread while events are produced, and splitLines
 * turns the bytes into lines to compare. The broken-reader tests close the read end instead and
 * look at the emitter's state. The last test forks, because the default constructor rearranges the
 * process's standard descriptors.
 */
#include "engine/viza/emitter.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace viza {
namespace {

using nlohmann::json;

// A pipe whose read end the test drains on a thread while the emitter writes.
class EventPipe {
 public:
  EventPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~EventPipe() {
    closeWrite();
    closeRead();
  }
  int writeFd() const { return writeFd_; }
  void closeWrite() {
    if (writeFd_ >= 0) close(writeFd_);
    // -1 marks the end as closed, so the destructor can call this again. Closing a stale number
    // could hit a descriptor opened since.
    writeFd_ = -1;
  }
  void closeRead() {
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
  }
  // Everything written until the write end closes.
  std::string readToEnd() {
    std::string all;
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(readFd_, chunk, sizeof chunk);
      // 0 means that no write end is open any more; an error ends the loop too.
      if (got <= 0) break;
      all.append(chunk, static_cast<size_t>(got));
    }
    return all;
  }
  // Closes the write end after `produce` and returns what arrived.
  template <typename Produce>
  std::string collect(Produce produce) {
    std::string got;
    // Reads while produce writes, since a pipe holds a limited amount and a larger output would
    // block with nobody draining it. Only the reader thread touches got until the join.
    std::thread reader([this, &got] { got = readToEnd(); });
    produce();
    // Has to come before the join: the reader sees the end of input only when the last copy of the
    // write end is closed.
    closeWrite();
    reader.join();
    return got;
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// Splits at newlines and drops them, so "a\nb\n" gives a and b. Text after the last newline is not
// returned but fails the test, which catches a line cut short.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(start, text.size()) << "text after the last newline";
  return lines;
}

TEST(Emitter, WritesOneCompactLinePerEventAndDropsUnwritableOnes) {
  struct EmitCase {
    const char* name;
    json event;
    const char* expectedLine;  // nullptr: dropped
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Expected lines list their keys alphabetically because nlohmann::json keeps object keys sorted.
  // Known integer keys lose their fraction by truncation, so 1499.9 becomes 1499, while emphasis
  // keeps 0.5. A non-finite number at any depth shown here drops the whole event, not just the
  // field.
  const EmitCase cases[] = {
      {"status", {{"type", "status"}, {"msg", "듣는 중"}}, R"({"msg":"듣는 중","type":"status"})"},
      {"integers stay integers",
       {{"type", "text"},
        {"words", json::array({{{"w", "a"}, {"start_ms", 1200}, {"end_ms", 1500}}})}},
       R"({"type":"text","words":[{"end_ms":1500,"start_ms":1200,"w":"a"}]})"},
      {"integer keys given as floats are written as integers",
       {{"type", "text"},
        {"words", json::array({{{"w", "a"}, {"start_ms", 1200.0}, {"end_ms", 1499.9}}})},
        {"prosody", {{"rms", 2.0}, {"emphasis", 0.5}, {"pause_ms", 80.0}}}},
       R"({"prosody":{"emphasis":0.5,"pause_ms":80,"rms":2.0},"type":"text","words":[{"end_ms":1499,"start_ms":1200,"w":"a"}]})"},
      {"integer arrays given as floats",
       {{"type", "config_applied"}, {"target_pids", json::array({12.0, 40})}},
       R"({"target_pids":[12,40],"type":"config_applied"})"},
      {"64-bit extremes",
       {{"type", "download"},
        {"got", std::numeric_limits<uint64_t>::max()},
        {"total", std::numeric_limits<int64_t>::min()}},
       R"({"got":18446744073709551615,"total":-9223372036854775808,"type":"download"})"},
      {"floats keep their fraction",
       {{"type", "level"}, {"rms", 0.25}},
       R"({"rms":0.25,"type":"level"})"},
      {"NaN dropped", {{"type", "level"}, {"rms", kNaN}}, nullptr},
      {"infinity deep inside dropped",
       {{"type", "partial"}, {"prosody", {{"rms", 1.0}, {"emphasis", -kInf}}}},
       nullptr},
      {"invalid UTF-8 replaced",
       {{"type", "status"},
        {"msg",
         "a\xff"
         "b"}},
       "{\"msg\":\"a\xef\xbf\xbd"
       "b\",\"type\":\"status\"}"},
      {"not an object dropped", json::array({1, 2}), nullptr},
      {"empty clearing partial is valid",
       {{"type", "partial"},
        {"text", ""},
        {"committed_text", ""},
        {"volatile_text", ""},
        {"committed_translation", ""},
        {"volatile_translation", ""},
        {"speaker", "Me"}},
       R"({"committed_text":"","committed_translation":"","speaker":"Me","text":"","type":"partial","volatile_text":"","volatile_translation":""})"},
  };
  EventPipe pipe;
  Emitter emitter(pipe.writeFd());
  std::vector<std::string> expected;
  const std::string got = pipe.collect([&] {
    for (const EmitCase& c : cases) {
      emitter.emit(c.event);
      // Dropped events add nothing here, so even a blank line written for one would fail the
      // comparison.
      if (c.expectedLine != nullptr) expected.emplace_back(c.expectedLine);
    }
  });
  EXPECT_EQ(splitLines(got), expected);
  EXPECT_FALSE(emitter.isBroken()) << "dropped events do not break the writer";
}

TEST(Emitter, ClosedReaderSetsBrokenWithoutBlocking) {
  EventPipe pipe;
  Emitter emitter(pipe.writeFd());
  pipe.closeRead();
  EXPECT_FALSE(emitter.isBroken());
  emitter.emitMessage("status", "first");  // EPIPE, not SIGPIPE: the test process lives on
  EXPECT_TRUE(emitter.isBroken());
  // About 100 MB in total, far more than a pipe holds; each call has to return although nobody
  // reads.
  for (int i = 0; i < 1000; ++i) emitter.emitMessage("status", std::string(100000, 'x'));
  EXPECT_TRUE(emitter.isBroken());
}

TEST(Emitter, ReaderGoneIsNoticedWithoutWriting) {
  EventPipe pipe;
  Emitter emitter(pipe.writeFd());
  EXPECT_FALSE(emitter.readerGone());
  EXPECT_FALSE(emitter.isBroken());
  pipe.closeRead();
  // This call does the detecting. As the test above shows, isBroken alone still says false right
  // after the read end closes.
  EXPECT_TRUE(emitter.readerGone());
  EXPECT_TRUE(emitter.isBroken());
}

TEST(Emitter, BigLinesFromSeveralThreadsArriveWholeAndApart) {
  // 1 MiB exceeds both the default pipe capacity and the size the kernel writes atomically, so a
  // line takes several writes and threads without mutual exclusion would mix their bytes.
  constexpr size_t kBigBytes = size_t{1} << 20;
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 3;
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
    EventPipe pipe;
    if (nonBlocking) {
      // A full non-blocking pipe gives short writes and EAGAIN; the line must still go out whole.
      ASSERT_EQ(fcntl(pipe.writeFd(), F_SETFL, O_NONBLOCK), 0);
    }
    Emitter emitter(pipe.writeFd());
    const std::string got = pipe.collect([&] {
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&emitter, t] {
          for (int i = 0; i < kLinesEach; ++i) {
            emitter.emit({{"type", "status"}, {"msg", std::string(kBigBytes, char('a' + t))}});
          }
        });
      }
      for (std::thread& writer : writers) writer.join();
    });
    EXPECT_FALSE(emitter.isBroken());
    const std::vector<std::string> lines = splitLines(got);
    ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : lines) {
      const json event = json::parse(line);
      const std::string msg = event.at("msg").get<std::string>();
      ASSERT_EQ(msg.size(), kBigBytes);
      // Each thread fills its message with its own letter, 'a' to 'd', which gives its index back.
      // The two checks below guard the access to perThread.
      const int t = msg.front() - 'a';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(msg.find_first_not_of(msg.front()), std::string::npos) << "lines interleaved";
      ++perThread[t];
    }
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kLinesEach));
  }
}

// The process constructor, in a child process so this test's own descriptors stay put.
TEST(Emitter, ProcessWriterSendsStrayPrintingToStandardError) {
  // Pipes that stand in for the child's standard output and standard error.
  int out[2];
  int err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Built after the dup2 calls, so it takes over the pipe as its event output and points
    // descriptor 1 at standard error.
    Emitter emitter;
    std::printf("stray\n");
    // stdout is buffered on a pipe; without the flush, "stray" would come after "direct" or be
    // lost at _exit.
    std::fflush(stdout);
    const char direct[] = "direct\n";
    (void)!write(1, direct, sizeof direct - 1);
    emitter.emitMessage("status", "event");
    const int flags = fcntl(emitter.outFd(), F_GETFD);
    const bool privateCopy = emitter.outFd() > 2 && flags >= 0 && (flags & FD_CLOEXEC) != 0;
    // _exit skips the exit handlers and stdio buffers inherited from the test process. Status 3
    // reports a failed descriptor check to the parent.
    _exit(privateCopy ? 0 : 3);
  }
  // The parent's copies of the write ends have to go, or drain would never reach the end of input.
  close(out[1]);
  close(err[1]);
  int status = 0;
  // Waiting before draining works only because the child writes a few short lines that fit in the
  // pipes.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto drain = [](int fd) {
    std::string all;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, got);
    close(fd);
    return all;
  };
  EXPECT_EQ(drain(out[0]), "{\"msg\":\"event\",\"type\":\"status\"}\n");
  EXPECT_EQ(drain(err[0]), "stray\ndirect\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the event descriptor is not a close-on-exec copy";
}

}  // namespace
}  // namespace viza

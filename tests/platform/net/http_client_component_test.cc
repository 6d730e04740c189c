/*
 * Runs the HTTP client against servers started on this machine: nginx for correct answers, and a
 * fault server that misbehaves on chosen paths. The fixture writes one file of random bytes into
 * the folder both servers are given and keeps the same bytes in content_ for comparison. Ranged
 * downloads go into a target file already filled with guard bytes, so a write outside the asked
 * range shows up as a damaged guard. Tests build their requests with requestFor, make the call,
 * then check the status, the error code or the bytes on disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "platform/net/http_client.h"
#include "tests/support/http_servers.h"
#include "tests/support/model_folder_fixtures.h"

namespace {

using test_support::FaultHttpServer;
using test_support::NginxServer;

// 1048576 + 3 = 1048579, an odd size, so a transfer in blocks of any even size ends in a partial
// block.
constexpr int64_t kFileBytes = (int64_t{1} << 20) + 3;
// Random content holds this value too, about once in 256 bytes, so the checks compare whole
// stretches and not single bytes.
constexpr char kGuardByte = '\xEE';

// The standard fixes the output of mt19937 for a given seed, so the content is the same on every
// run and a failure can be repeated.
std::string randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Opening truncates an old file, which lets loops reuse one target name. The stream closes on
// return, so the bytes are written out before the caller opens the path again.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = randomBytes(kFileBytes, 7);
    writeFile(root_.file("blob.bin"), content_);
  }

  NginxServer startNginx() {
    auto server = NginxServer::start(root_.path());
    if (!server) {
      // ASSERT macros need a void function, so the failure is recorded by hand. With no server to
      // return, the process then stops.
      ADD_FAILURE() << server.error().describe();
      std::abort();
    }
    return std::move(*server);
  }

  // Each fault reads "path=fault", as in "/blob.bin=stall". A failNth of 2 makes the second
  // request answer 500, as the server error test expects.
  FaultHttpServer startFaulty(std::vector<std::string> faults, int failNth = 0) {
    auto server = FaultHttpServer::start({root_.path(), std::move(faults), failNth});
    if (!server) {
      ADD_FAILURE() << server.error().describe();
      std::abort();
    }
    return std::move(*server);
  }

  // A target file of the resource's size filled with guard bytes.
  int guardedTarget(const std::string& name) {
    writeFile(scratch_.file(name), std::string(kFileBytes, kGuardByte));
    // Opened without O_TRUNC, which would wipe the guard bytes. The caller owns the descriptor and
    // closes it before reading the file back.
    return ::open(scratch_.file(name).c_str(), O_WRONLY | O_CLOEXEC);
  }

  test_support::ScratchFolder root_{"net-root"};
  test_support::ScratchFolder scratch_{"net-out"};
  std::string content_;
  net::HttpClient client_;
};

net::HttpRequest requestFor(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  // Bounds the wait on a silent server; the stall test shortens it further.
  request.timeouts.idle = std::chrono::seconds(5);
  return request;
}

TEST_F(HttpClientTest, GetsWholeFilesAndReportsStatuses) {
  NginxServer nginx = startNginx();
  auto whole = client_.get(requestFor(nginx.baseUrl() + "/blob.bin"));
  ASSERT_TRUE(whole) << whole.error().describe();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content_);
  EXPECT_EQ(whole->contentLength, kFileBytes);

  // A 404 is a complete answer: the result holds a value, and only its status tells that the file
  // is missing.
  auto missing = client_.get(requestFor(nginx.baseUrl() + "/none.bin"));
  ASSERT_TRUE(missing) << missing.error().describe();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, RangesLandAtTheirOffsetsAndNowhereElse) {
  NginxServer nginx = startNginx();
  // Both ends are inclusive: {0, 0} is one byte, and {4095, 4096} is two bytes on either side of a
  // 4096 boundary. The last range starts three bytes before the end of the file and asks for more
  // than is there.
  const net::ByteRange ranges[] = {
      {0, 0},
      {0, 4095},
      {1, 1},
      {4095, 4096},
      {kFileBytes - 1, kFileBytes - 1},
      {65536, 1 << 20},
      {0, kFileBytes - 1},
      {kFileBytes - 3, kFileBytes + 100},
  };
  for (const net::ByteRange& range : ranges) {
    const int fd = guardedTarget("ranged");
    ASSERT_GE(fd, 0);
    // Emptied on each pass, so the size check below also proves that one call sends exactly one
    // request.
    nginx.clearLog();
    auto answer = client_.getRange(requestFor(nginx.baseUrl() + "/blob.bin"),
                                   net::RangeTarget{fd, range, kFileBytes});
    ::close(fd);
    ASSERT_TRUE(answer) << answer.error().describe();
    // The end is cut to the last byte of the file. For the last range that is min(1048679,
    // 1048578) = 1048578 with first at 1048576, so three bytes are expected.
    const int64_t last = std::min(range.last, kFileBytes - 1);
    EXPECT_EQ(answer->status, 206);
    ASSERT_TRUE(answer->contentRange);
    EXPECT_EQ(answer->contentRange->first, range.first);
    EXPECT_EQ(answer->contentRange->last, last);
    EXPECT_EQ(answer->bytesWritten, last - range.first + 1);
    std::string expected(kFileBytes, kGuardByte);
    expected.replace(range.first, last - range.first + 1,
                     content_.substr(range.first, last - range.first + 1));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a
    // mismatch.
    EXPECT_TRUE(readFile(scratch_.file("ranged")) == expected) << range.first << "-" << range.last;
    const auto logged = nginx.requests();
    ASSERT_EQ(logged.size(), 1u);
    // The header carries the range as it was asked for, not cut to the file size, even when it
    // reaches past the end.
    EXPECT_EQ(logged[0].range,
              "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
  }
}

TEST_F(HttpClientTest, RangeAnswersOfMisbehavingServersAreReportedAsTheyCame) {
  const net::ByteRange asked{1000, 1999};
  struct Case {
    const char* fault;
    long status;
    bool stoppedEarly;
    int64_t written;
  };
  // All four calls succeed, so a caller must look at status and bytesWritten to learn whether it
  // got its range. In the first row only the 1000 bytes at 1000 to 1999 are written out of
  // 1048579, and stoppedEarly is set.
  const Case cases[] = {
      {"whole200", 200, true, asked.length()},  // the asked bytes are cut from the whole file
      {"partial200", 200, false, asked.length()},
      {"nobody200", 200, false, 0},
      {"empty206", 206, false, 0},
  };
  for (const Case& c : cases) {
    FaultHttpServer faulty = startFaulty({std::string("/blob.bin=") + c.fault});
    const int fd = guardedTarget("fault");
    auto answer = client_.getRange(requestFor(faulty.baseUrl() + "/blob.bin"),
                                   net::RangeTarget{fd, asked, kFileBytes});
    ::close(fd);
    ASSERT_TRUE(answer) << c.fault << ": " << answer.error().describe();
    EXPECT_EQ(answer->status, c.status) << c.fault;
    EXPECT_EQ(answer->stoppedEarly, c.stoppedEarly) << c.fault;
    EXPECT_EQ(answer->bytesWritten, c.written) << c.fault;
    const std::string got = readFile(scratch_.file("fault"));
    // The guards must survive at offsets 0 to 999 and from 2000 on, which is 1048579 - 1999 - 1 =
    // 1046579 bytes after the range.
    EXPECT_EQ(got.substr(0, asked.first), std::string(asked.first, kGuardByte)) << c.fault;
    EXPECT_EQ(got.substr(asked.last + 1), std::string(kFileBytes - asked.last - 1, kGuardByte))
        << c.fault;
    if (c.written > 0) {
      EXPECT_EQ(got.substr(asked.first, asked.length()),
                content_.substr(asked.first, asked.length()))
          << c.fault;
    }
  }
}

// These faults give an error from both call forms, unlike the answers above, which keep their
// status. What a failed ranged call leaves in the target is not checked, so callers should not
// count on it.
TEST_F(HttpClientTest, BrokenTransfersAreErrors) {
  const char* faults[] = {"truncate", "short206", "drop"};
  for (const char* fault : faults) {
    FaultHttpServer faulty = startFaulty({std::string("/blob.bin=") + fault});
    const int fd = guardedTarget("broken");
    auto ranged = client_.getRange(requestFor(faulty.baseUrl() + "/blob.bin"),
                                   net::RangeTarget{fd, {0, 9999}, kFileBytes});
    ::close(fd);
    ASSERT_FALSE(ranged) << fault;
    EXPECT_EQ(ranged.error().code, static_cast<int>(net::HttpError::kTransport)) << fault;
    auto whole = client_.get(requestFor(faulty.baseUrl() + "/blob.bin"));
    ASSERT_FALSE(whole) << fault;
    EXPECT_EQ(whole.error().code, static_cast<int>(net::HttpError::kTransport)) << fault;
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhereThePolicyAllows) {
  NginxServer nginx = startNginx();
  struct Case {
    std::string target;
    // A refused redirect target gives the same code as a refused first URL, so callers can handle
    // both alike.
    int errorCode;  // 0: followed
  };
  const Case cases[] = {
      {nginx.baseUrl() + "/blob.bin", 0},
      {"ftp://127.0.0.1/blob.bin", static_cast<int>(net::HttpError::kRefusedUrl)},
      {"http://example.com/blob.bin", static_cast<int>(net::HttpError::kRefusedUrl)},
      {"file:///etc/passwd", static_cast<int>(net::HttpError::kRefusedUrl)},
  };
  for (const Case& c : cases) {
    FaultHttpServer faulty = startFaulty({"/blob.bin=redirect=" + c.target});
    auto answer = client_.get(requestFor(faulty.baseUrl() + "/blob.bin"));
    if (c.errorCode == 0) {
      ASSERT_TRUE(answer) << c.target << ": " << answer.error().describe();
      // The fault server answers this path with a redirect, so matching content must have come
      // from nginx.
      EXPECT_EQ(answer->body, content_);
    } else {
      ASSERT_FALSE(answer) << c.target;
      EXPECT_EQ(answer.error().code, c.errorCode) << c.target;
    }
  }
}

TEST_F(HttpClientTest, RedirectLoopEnds) {
  FaultHttpServer looping = startFaulty({"/loop=redirect=/loop"});
  auto answer = client_.get(requestFor(looping.baseUrl() + "/loop"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, static_cast<int>(net::HttpError::kTooManyRedirects));
  // The first request plus kMaxRedirects followed ones reach the server; the next redirect is
  // reported as an error instead of being fetched.
  EXPECT_EQ(looping.requests().size(), static_cast<size_t>(net::kMaxRedirects + 1));
}

TEST_F(HttpClientTest, BodyCapIsExact) {
  NginxServer nginx = startNginx();
  // The cap is inclusive: a body of 1048579 bytes passes with a cap of 1048579 and fails with
  // 1048578.
  for (const int64_t cap : {kFileBytes - 1, kFileBytes, kFileBytes + 1}) {
    net::HttpRequest request = requestFor(nginx.baseUrl() + "/blob.bin");
    request.maxBodyBytes = cap;
    auto answer = client_.get(request);
    if (cap < kFileBytes) {
      ASSERT_FALSE(answer) << cap;
      EXPECT_EQ(answer.error().code, static_cast<int>(net::HttpError::kBodyTooLarge));
    } else {
      ASSERT_TRUE(answer) << cap << ": " << answer.error().describe();
      EXPECT_EQ(answer->body.size(), static_cast<size_t>(kFileBytes));
    }
  }
}

TEST_F(HttpClientTest, StalledAnswerEndsAtTheIdleTimeout) {
  FaultHttpServer faulty = startFaulty({"/blob.bin=stall"});
  net::HttpRequest request = requestFor(faulty.baseUrl() + "/blob.bin");
  // An expired idle limit is reported as kTransport, the same code as a broken transfer.
  request.timeouts.idle = std::chrono::seconds(1);
  auto answer = client_.get(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, static_cast<int>(net::HttpError::kTransport));
}

TEST_F(HttpClientTest, ServerErrorIsAStatusNotATransportError) {
  FaultHttpServer faulty = startFaulty({}, 2);
  auto first = client_.get(requestFor(faulty.baseUrl() + "/blob.bin"));
  auto second = client_.get(requestFor(faulty.baseUrl() + "/blob.bin"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 500);
}

TEST_F(HttpClientTest, PlainHttpToOtherHostsIsRefusedBeforeConnecting) {
  auto answer = client_.get(requestFor("http://example.com/blob.bin"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, static_cast<int>(net::HttpError::kRefusedUrl));
}

}  // namespace

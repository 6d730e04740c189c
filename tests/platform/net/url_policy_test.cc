/*
 * Checks the helpers around downloads: which URLs are permitted, how a path segment is encoded,
 * how a Content-Range header is parsed, and how SHA-256 digests are made and recognised. The first
 * three run through tables that pair an input with its expected result. Digests of bytes in memory
 * are compared with Python's hashlib as an independent reference, and the digest of a file is then
 * compared with the one made in memory.
 */
#include "platform/net/url_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/http_client.h"
#include "platform/net/sha256.h"
#include "tests/support/model_folder_fixtures.h"

namespace {

struct UrlCase {
  const char* url;
  bool permitted;
};

TEST(UrlPolicy, HttpsAnywherePlainHttpOnlyToLoopback) {
  // Scheme and host match in any letter case, and the whole IPv4 loopback block counts, not just
  // its first address. A host name that merely starts with a loopback address is refused, as is a
  // scheme with no host behind it.
  const UrlCase cases[] = {
      {"https://models.example.com/a/b", true},
      {"HTTPS://models.example.com/", true},
      {"https://[2001:db8::1]/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.10.20.30/x", true},
      {"http://localhost:1/x", true},
      {"http://LocalHost/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"gopher://localhost/", false},
      {"not a url", false},
      {"", false},
      {"https://", false},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(net::isPermittedUrl(c.url), c.permitted) << c.url;
  }
}

TEST(UrlPolicy, PercentEncodingKeepsOnlyUnreservedBytes) {
  // The input is one segment, so a slash is data and gets encoded. A percent sign is encoded too,
  // so encoding twice changes the text: "a b" becomes "a%20b", then "a%2520b". The NUL row gives
  // its length because a plain literal would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"model.safetensors", "model.safetensors"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},
      {"~_-.", "~_-."},
      {"모델", "%EB%AA%A8%EB%8D%B8"},
      {std::string("a\0b", 3), "a%00b"},
      {"..", ".."},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(net::percentEncodePathSegment(raw), encoded) << raw;
  }
  // Every byte value: unreserved ones stay, all others become three characters.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    const bool unreserved =
        std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    // An encoded byte is a percent sign and two hex digits. Bytes from 128 up count as reserved,
    // which is why one Korean syllable of three UTF-8 bytes grows to nine characters.
    EXPECT_EQ(net::percentEncodePathSegment(one).size(), unreserved ? 1u : 3u) << byte;
  }
}

struct RangeCase {
  const char* header;
  bool valid;
  int64_t first, last, total;  // total -1: "*"
};

TEST(ContentRange, ParsesOnlyWellFormedByteRanges) {
  // The last position is inclusive and must lie below the total: 0-99 needs a total of at least
  // 100, so "0-99/99" fails. The twenty-digit number does not fit in int64_t and must be refused,
  // not wrapped.
  const RangeCase cases[] = {
      {"bytes 0-99/100", true, 0, 99, 100},
      {"bytes 4194304-8388607/16777216", true, 4194304, 8388607, 16777216},
      {"Bytes 5-5/6", true, 5, 5, 6},
      {" bytes 1-2/* \r\n", true, 1, 2, -1},
      {"bytes 9-3/100", false, 0, 0, 0},
      {"bytes 0-99/99", false, 0, 0, 0},
      {"bytes */100", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 0-/100", false, 0, 0, 0},
      {"bytes -1-5/10", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const RangeCase& c : cases) {
    const auto parsed = net::parseContentRange(c.header);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.header;
    // Refused rows have no parsed value to read, so their zeros are only fillers.
    if (!c.valid) continue;
    EXPECT_EQ(parsed->first, c.first) << c.header;
    EXPECT_EQ(parsed->last, c.last) << c.header;
    EXPECT_EQ(parsed->total.value_or(-1), c.total) << c.header;
  }
}

TEST(Sha256, MatchesPythonHashlib) {
  test_support::ScratchFolder folder("sha-ref");
  // Covers no data, less than one block, many blocks, and bytes that text handling would damage.
  // The explicit length 3 keeps the leading NUL.
  const std::string inputs[] = {"", "abc", std::string(1000000, 'a'), std::string("\0\xff\x80", 3)};
  for (const std::string& input : inputs) {
    {
      FILE* out = std::fopen(folder.file("in").c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::fwrite(input.data(), 1, input.size(), out);
      std::fclose(out);
    }
    auto reference = test_support::runPython(
        "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
        {folder.file("in")});
    ASSERT_TRUE(reference) << reference.error().describe();
    // Python's print ends the digest with a newline, so one is added here.
    EXPECT_EQ(net::sha256Hex(input) + "\n", *reference) << input.size();
  }
}

TEST(Sha256, HexCheckAcceptsExactly64HexDigits) {
  EXPECT_TRUE(net::isSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(net::isSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(net::isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(net::isSha256Hex(std::string(65, 'a')));
  EXPECT_FALSE(net::isSha256Hex(std::string(63, 'a') + "g"));
}

TEST(Sha256, FileDigestEqualsBytesDigestAndMissingFileFails) {
  test_support::ScratchFolder folder("sha");
  // 3145728 + 17 bytes is not a multiple of SHA-256's 64-byte block, so the file digest must
  // handle a partial last block.
  const std::string content(3 * (1 << 20) + 17, 'q');
  {
    FILE* out = std::fopen(folder.file("f").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, content.size(), out);
    // Closing flushes the buffered bytes; before that, the digest could read a shorter file.
    std::fclose(out);
  }
  auto digest = net::sha256HexOfFile(folder.file("f"));
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, net::sha256Hex(content));
  auto missing = net::sha256HexOfFile(folder.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, "os");
}

}  // namespace

// The backend's line splitter: the fuzzer's bytes are a stream, cut into chunks at places the
// input itself chooses, with a line cap it chooses too. Whatever the cut, the lines handed out
// and the count of over-long lines are those of the whole stream read at once by a plain model
// of the rules: "\r" dropped, lines end at "\n", empty ones skipped, ones over the cap discarded,
// an unterminated last line held back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/viza/ipc_line_splitter.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  size_t discarded = 0;
};

Outcome model_split(std::string_view stream, size_t cap) {
  Outcome out;
  std::string line;
  for (const char byte : stream) {
    if (byte == '\r') continue;
    if (byte != '\n') {
      line.push_back(byte);
      continue;
    }
    if (line.size() > cap) {
      ++out.discarded;
    } else if (!line.empty()) {
      out.lines.push_back(line);
    }
    line.clear();
  }
  // The over-long line still open at the end is already counted by the splitter.
  if (line.size() > cap) ++out.discarded;
  return out;
}

Outcome split_in_chunks(std::string_view stream, size_t cap, std::string_view cuts) {
  Outcome out;
  viza::IPCLineSplitter splitter([&out](std::string_view line) { out.lines.emplace_back(line); },
                                 cap);
  size_t cut = 0;
  while (!stream.empty()) {
    // Chunk sizes 1..31, taken from the cut bytes in turn; a 0 feeds an empty chunk first.
    size_t length =
        cuts.empty() ? stream.size() : static_cast<uint8_t>(cuts[cut++ % cuts.size()]) % 32;
    if (length == 0) {
      splitter.feed({});
      length = 1;
    }
    const std::string_view chunk = stream.substr(0, length);
    splitter.feed(chunk);
    stream.remove_prefix(chunk.size());
  }
  out.discarded = splitter.discardedLines();
  return out;
}

std::string describe(const Outcome& outcome) {
  std::string text = std::to_string(outcome.lines.size()) + " lines, " +
                     std::to_string(outcome.discarded) + " discarded:";
  for (const std::string& line : outcome.lines) text += " [" + line + "]";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the cap (1..64 bytes, small so the input can pass it); byte 1: how many cut bytes
  // follow; the rest is the stream.
  const size_t cap = data[0] % 64 + 1;
  const size_t cut_count = data[1] % 16;
  std::string_view rest = fuzz::as_text(data + 2, size - 2);
  const std::string_view cuts = rest.substr(0, cut_count);
  rest.remove_prefix(cuts.size());

  const Outcome expected = model_split(rest, cap);
  const Outcome whole = split_in_chunks(rest, cap, {});
  const Outcome chunked = split_in_chunks(rest, cap, cuts);
  const Outcome bytewise = split_in_chunks(rest, cap, std::string_view("\x01", 1));
  FUZZ_CHECK(whole.lines == expected.lines && whole.discarded == expected.discarded,
             "whole: " + describe(whole) + " expected " + describe(expected));
  FUZZ_CHECK(chunked.lines == expected.lines && chunked.discarded == expected.discarded,
             "chunked: " + describe(chunked) + " expected " + describe(expected));
  FUZZ_CHECK(bytewise.lines == expected.lines && bytewise.discarded == expected.discarded,
             "byte by byte: " + describe(bytewise) + " expected " + describe(expected));
  for (const std::string& line : chunked.lines) {
    FUZZ_CHECK(line.size() <= cap && line.find_first_of("\r\n") == std::string::npos, line);
  }
  return 0;
}

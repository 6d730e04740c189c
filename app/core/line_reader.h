// Reads lines from a file descriptor through one 8192-byte buffer. A line is the bytes up to the
// next line feed (or the end of the stream for a last line without one); the line feed and a
// carriage return just before it are removed. Lines have no length limit.
// Thread rule: one thread per reader. Does not own the descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace studio {

class LineReader {
 public:
  enum class Outcome { Line, End, ReadError };

  explicit LineReader(int fd) : fd_(fd) {}

  // Line: *line holds the next line. End: the stream ended with no bytes left. ReadError: read(2)
  // failed (interruptions are retried); *line is then unspecified.
  Outcome next_line(std::string* line);

  static constexpr size_t kBufferBytes = 8192;

 private:
  int fd_;
  std::array<char, kBufferBytes> buffer_{};
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace studio

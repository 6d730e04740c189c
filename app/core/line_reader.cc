/*
 * Takes lines out of buffered bytes and calls read(2) only when the buffer is used up, so bytes
 * after a line feed wait for the next call.
 */
#include "app/core/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace studio {

LineReader::Outcome LineReader::next_line(std::string* line) {
  line->clear();
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const size_t available = end_ - begin_;
      const void* newline = std::memchr(start, '\n', available);
      if (newline != nullptr) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
        line->append(start, length);
        begin_ += length + 1;
        // Tested on the assembled line, so a carriage return that ended the previous buffer is
        // also removed.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return Outcome::Line;
      }
      line->append(start, available);
      // The partial line now lives in *line, so the next read may overwrite the whole buffer.
      begin_ = end_ = 0;
    }
    ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Outcome::ReadError;
    if (got == 0) {
      // A last line without a line feed keeps its bytes as they are.
      return line->empty() ? Outcome::End : Outcome::Line;
    }
    begin_ = 0;
    end_ = static_cast<size_t>(got);
  }
}

}  // namespace studio

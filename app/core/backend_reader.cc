/*
 * Turns a descriptor's bytes into events: the loop reads lines, skips blank ones, and converts and
 * sends the rest. A line that fails to parse becomes a Status, so odd output never ends the
 * stream. The descriptor is closed before the end event goes out.
 */
#include "app/core/backend_reader.h"

#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

#include "app/core/line_reader.h"
#include "base/unicode.h"

namespace studio {
namespace {

bool is_blank(const std::string& line) {
  if (line.empty()) return true;
  // Bytes from 0x80 up may begin non-ASCII white space, so they take the full check below.
  const unsigned char first = static_cast<unsigned char>(line.front());
  // Most lines start with "{": no need to decode them.
  if (first > ' ' && first < 0x80) return false;
  return base::trim_white_space(line).empty();
}

}  // namespace

BackendMsg backend_msg_from_line(std::string line) {
  if (!base::is_valid_utf8(line)) {
    // A stray byte must not end the whole stream: show the line with the bytes replaced.
    return BackendMsg{BackendMsg::Status{base::sanitize_utf8(line)}};
  }
  base::Result<BackendMsg> parsed = parse_backend_msg(line);
  if (parsed) return std::move(*parsed);
  return BackendMsg{BackendMsg::Status{std::move(line)}};
}

void run_backend_reader(int fd, base::Channel<Event>& sender) {
  LineReader reader(fd);
  std::string line;
  for (;;) {
    if (reader.next_line(&line) != LineReader::Outcome::Line) break;
    if (is_blank(line)) continue;
    if (!sender.send(Event::message(backend_msg_from_line(std::move(line))))) {
      ::close(fd);
      return;
    }
    // The string was moved from, so its content is unspecified until it is replaced.
    line = std::string();
  }
  ::close(fd);
  (void)sender.send(Event::end_of_stream());
}

void spawn_backend(int fd, std::shared_ptr<base::Channel<Event>> sender) {
  try {
    // The thread holds its own copy of the shared pointer, which keeps the channel alive and
    // leaves `sender` usable in the handler.
    std::thread([fd, sender] { run_backend_reader(fd, *sender); }).detach();
  } catch (const std::exception&) {
    ::close(fd);
    (void)sender->send(Event::end_of_stream());
  }
}

}  // namespace studio

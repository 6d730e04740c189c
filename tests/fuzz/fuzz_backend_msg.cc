// The window's reader of backend event lines. The fuzzer's bytes are one backend's output: read
// through the descriptor reader, every non-blank line arrives as one message, in order, followed
// by the end of the stream; a line that is no valid message arrives as a status holding the line.
// Each line on its own parses to a message or to an error value of the reader's domain, the same
// way each time, and notes in a message write back to JSON that reads as the same note.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/core/backend_msg.h"
#include "app/core/backend_reader.h"
#include "base/channel.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using studio::BackendMsg;

// Lines as a descriptor reader hands them out: up to each line feed, a "\r" before it removed,
// an unterminated last line kept.
std::vector<std::string> model_lines(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const size_t newline = stream.find('\n');
    std::string line(stream.substr(0, newline));
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (newline == std::string_view::npos) break;
    stream.remove_prefix(newline + 1);
  }
  return lines;
}

const std::vector<studio::MarginaliaItem>* notes_of(const BackendMsg& msg) {
  if (const auto* p = std::get_if<BackendMsg::Partial>(&msg.kind)) {
    return p->marginalia ? &*p->marginalia : nullptr;
  }
  if (const auto* t = std::get_if<BackendMsg::Text>(&msg.kind)) {
    return t->marginalia ? &*t->marginalia : nullptr;
  }
  return nullptr;
}

void check_notes_write_back(const BackendMsg& msg) {
  const auto* notes = notes_of(msg);
  if (notes == nullptr) return;
  for (const studio::MarginaliaItem& note : *notes) {
    std::string written;
    studio::append_marginalia_json(note, &written);
    auto read = base::parse_strict_json(written);
    FUZZ_CHECK(read.has_value(), written);
    const auto& object = read->value;
    FUZZ_CHECK(object.is_object() && object.size() == 3, written);
    FUZZ_CHECK(object.at("term") == note.term && object.at("note") == note.note &&
                   object.at("kind") == note.kind,
               written);
  }
}

void check_line(const std::string& line) {
  base::Result<BackendMsg> parsed = studio::parse_backend_msg(line);
  base::Result<BackendMsg> again = studio::parse_backend_msg(line);
  FUZZ_CHECK(parsed.has_value() == again.has_value(), line);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().domain == "backend_msg", parsed.error().describe());
    FUZZ_CHECK(!parsed.error().message.empty(), line);
    return;
  }
  FUZZ_CHECK(*parsed == *again, line);
  // Only one strict JSON object with a string "type" can be a message.
  auto json = base::parse_strict_json(line);
  FUZZ_CHECK(json.has_value() && json->value.is_object(), line);
  FUZZ_CHECK(json->value.contains("type") && json->value.at("type").is_string(), line);
  FUZZ_CHECK(!json->repeats("", "type"), line);
  check_notes_write_back(*parsed);
}

BackendMsg expected_message(const std::string& line) {
  if (!base::is_valid_utf8(line)) return BackendMsg{BackendMsg::Status{base::sanitize_utf8(line)}};
  base::Result<BackendMsg> parsed = studio::parse_backend_msg(line);
  if (parsed) return *parsed;
  return BackendMsg{BackendMsg::Status{line}};
}

void check_stream(std::string_view stream) {
  const int fd = memfd_create("backend-output", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()),
             "write");
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "lseek");
  base::Channel<studio::Event> channel;
  studio::run_backend_reader(fd, channel);  // closes fd

  std::vector<studio::Event> events;
  while (auto event = channel.try_receive()) events.push_back(std::move(*event));
  FUZZ_CHECK(!events.empty() && events.back().is_end_of_stream(), "no end of stream");
  events.pop_back();

  size_t next = 0;
  for (const std::string& line : model_lines(stream)) {
    if (base::trim_white_space(line).empty()) continue;
    FUZZ_CHECK(next < events.size(), "a line went missing: " + line);
    const auto* message = std::get_if<studio::Event::Message>(&events[next].kind);
    FUZZ_CHECK(message != nullptr, "end of stream before " + line);
    FUZZ_CHECK(message->msg == expected_message(line), "line read as another message: " + line);
    ++next;
  }
  FUZZ_CHECK(next == events.size(), "more messages than lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream = fuzz::as_text(data, size);
  for (const std::string& line : model_lines(stream)) check_line(line);
  check_stream(stream);
  return 0;
}

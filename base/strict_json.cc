#include "base/strict_json.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <iterator>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace base {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kJsonErrorCode = -1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The parser's own error id for a number too large for a double.
constexpr int kNumberOverflowId = 406;
// How much of a number token an error message quotes.
constexpr size_t kMaxQuotedToken = 40;

std::string shortened(std::string_view token) {
  if (token.size() <= kMaxQuotedToken) return std::string(token);
  return std::string(token.substr(0, kMaxQuotedToken)) + "...";
}

// Escapes one reference token of a JSON pointer: "~" becomes "~0", "/" becomes "~1".
void append_pointer_token(std::string_view token, std::string* out) {
  out->push_back('/');
  for (char c : token) {
    if (c == '~') {
      out->append("~0");
    } else if (c == '/') {
      out->append("~1");
    } else {
      out->push_back(c);
    }
  }
}

// Index into the member list (the ordered map's operator[] takes keys, not positions).
template <typename Members>
auto& member_at(Members& members, size_t index) {
  return *(members.begin() + static_cast<std::ptrdiff_t>(index));
}

// A char iterator that publishes how far the parser has read, so failures the handler itself
// raises (non-finite numbers, nesting) can name a byte offset like the parser's own errors do.
class TrackedIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator(const char* position, const char** head) : position_(position), head_(head) {}

  reference operator*() const { return *position_; }
  TrackedIterator& operator++() {
    ++position_;
    *head_ = position_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedIterator& other) const { return position_ == other.position_; }
  bool operator!=(const TrackedIterator& other) const { return position_ != other.position_; }

 private:
  const char* position_;
  const char** head_;
};

// Builds the value while recording repeated keys. Keeps its own stack of open containers, so
// depth costs heap, not call stack.
class StrictHandler {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictHandler(std::string_view text, const char** head, int max_depth)
      : text_(text), head_(head), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& token) {
    if (!std::isfinite(value)) {
      fail_at(number_start(token), fmt::format("number {} is out of range", shortened(token)));
      return false;
    }
    return put(Json(value));
  }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) {
    return put(Json::binary(static_cast<const binary_t::container_type&>(value)));
  }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = frames_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    auto [where, inserted] = frame.key_slots.try_emplace(name, members.size());
    if (inserted) {
      // Append directly: the ordered map's own insert searches linearly for the key.
      members.Json::object_t::Container::emplace_back(std::move(name), nullptr);
    } else {
      record_repeat(name);
    }
    frame.pending_slot = where->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& problem) {
    if (problem.id == kNumberOverflowId) {
      // Reported after the number and its lookahead were read; point at the number itself.
      fail_at(number_start(last_token),
              fmt::format("number {} is out of range", shortened(last_token)));
      return false;
    }
    // The parser counts characters read, the failing one included.
    const size_t offset = position > 0 ? position - 1 : 0;
    fail_at(offset, describe_parser_message(problem.what()));
    return false;
  }

  Json take_value() { return std::move(root_); }
  std::vector<std::string> take_repeats() { return std::move(repeated_keys_); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container = nullptr;
    // Objects: the member slot the next value fills, and where each key already sits.
    size_t pending_slot = 0;
    std::unordered_map<std::string, size_t> key_slots;
  };

  // Places a value where the parser is: the root, the next array element or the pending member.
  Json* put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      auto& elements = frame.container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = frame.container->get_ref<Json::object_t&>();
    Json& slot = member_at(members, frame.pending_slot).second;
    slot = std::move(value);
    return &slot;
  }

  bool open(Json empty_container) {
    if (static_cast<long long>(frames_.size()) >= max_depth_) {
      // The opening bracket was the last character read.
      const size_t read = static_cast<size_t>(*head_ - text_.data());
      fail_at(read > 0 ? read - 1 : 0,
              fmt::format("nesting deeper than {} levels", max_depth_ < 0 ? 0 : max_depth_));
      return false;
    }
    Json* container = put(std::move(empty_container));
    frames_.push_back(Frame{container, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Pointer of the innermost open object, built only when a key repeats.
  std::string pointer_of_open_object() const {
    std::string pointer;
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      if (frame.container->is_array()) {
        append_pointer_token(std::to_string(frame.container->size() - 1), &pointer);
      } else {
        const auto& members = frame.container->get_ref<const Json::object_t&>();
        append_pointer_token(member_at(members, frame.pending_slot).first, &pointer);
      }
    }
    return pointer;
  }

  void record_repeat(std::string_view name) {
    std::string pointer = pointer_of_open_object();
    append_pointer_token(name, &pointer);
    if (recorded_.insert(pointer).second) repeated_keys_.push_back(std::move(pointer));
  }

  // The parser has read one character past a number unless the number ends the text.
  size_t number_start(const string_t& token) const {
    const size_t read = static_cast<size_t>(*head_ - text_.data());
    if (read >= token.size() && text_.substr(read - token.size()) == token) {
      return read - token.size();
    }
    return read >= token.size() + 1 ? read - token.size() - 1 : 0;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ...;
  // last read: '...'" -> "syntax error ...". The echo of the input is dropped: it may be long
  // and is not necessarily valid UTF-8.
  static std::string describe_parser_message(std::string_view what) {
    std::string_view detail = what;
    if (const size_t column = detail.find("column "); column != std::string_view::npos) {
      const size_t colon = detail.find(": ", column);
      if (colon != std::string_view::npos) detail = detail.substr(colon + 2);
    } else if (detail.starts_with("[json.exception.")) {
      const size_t close = detail.find("] ");
      if (close != std::string_view::npos) detail = detail.substr(close + 2);
    }
    const size_t echo = detail.find("; last read:");
    if (echo != std::string_view::npos) detail = detail.substr(0, echo);
    return std::string(detail);
  }

  void fail_at(size_t offset, std::string_view problem) {
    if (error_.empty()) error_ = fmt::format("invalid JSON at byte {}: {}", offset, problem);
  }

  std::string_view text_;
  const char** head_;
  int max_depth_;
  Json root_;
  std::vector<Frame> frames_;
  std::vector<std::string> repeated_keys_;
  std::unordered_set<std::string> recorded_;
  std::string error_;
};

}  // namespace

bool StrictJson::repeats(std::string_view object_pointer, std::string_view key) const {
  std::string pointer(object_pointer);
  append_pointer_token(key, &pointer);
  for (const std::string& repeated : repeated_keys) {
    if (repeated == pointer) return true;
  }
  return false;
}

Result<StrictJson> parse_strict_json(std::string_view text, int max_depth) {
  if (text.starts_with(kByteOrderMark)) {
    return fail("json", kJsonErrorCode, "invalid JSON at byte 0: starts with a byte-order mark");
  }
  // The parser takes a NUL byte for the end of the text; outside a string escape it is never
  // valid JSON, so refuse it rather than ignore what follows.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("json", kJsonErrorCode,
                fmt::format("invalid JSON at byte {}: NUL byte in the text", nul));
  }
  const char* head = text.data();
  StrictHandler handler(text, &head, max_depth);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(TrackedIterator(text.data(), &head),
                             TrackedIterator(text.data() + text.size(), &head), &handler,
                             Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return fail("json", kJsonErrorCode, "JSON text too large for memory");
  } catch (const std::exception& problem) {
    return fail("json", kJsonErrorCode, fmt::format("invalid JSON: {}", problem.what()));
  }
  if (!parsed || handler.failed()) {
    return fail("json", kJsonErrorCode,
                handler.failed() ? handler.error() : std::string("invalid JSON"));
  }
  return StrictJson{handler.take_value(), handler.take_repeats()};
}

}  // namespace base

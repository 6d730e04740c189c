// An immutable string shared by reference, so copying a transcript line for drawing or
// broadcasting never copies its text. Empty by default.
// Thread-safe: the text never changes once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace studio {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): text converts freely
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}       // NOLINT

  const std::string& str() const { return text_ ? *text_ : empty_string(); }
  operator std::string_view() const { return str(); }  // NOLINT
  bool empty() const { return !text_; }
  size_t size() const { return str().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_string() {
    static const std::string kEmpty;
    return kEmpty;
  }

  std::shared_ptr<const std::string> text_;  // null for the empty text
};

}  // namespace studio

// Small helpers for tests of the transcript and of message handling: a view with chosen
// settings, peers that record the captions they get, and a readable form of items.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/transcript_view.h"

namespace studio::testing {

// The default time is a fixed Instant{} and not the clock, so what a test derives from it is
// repeatable. The language is assigned after construction and so replaces whatever the constructor
// chose.
inline std::unique_ptr<TranscriptView> make_view(TranslateLang target = TranslateLang::Off,
                                                 Instant now = Instant{}) {
  ViewStart start;
  start.now = now;
  auto view = std::make_unique<TranscriptView>(std::move(start));
  view->translate_lang = target;
  return view;
}

// Appends each caption to a vector the test owns, which must outlive this object and must not be
// null once a caption is sent. After stop() running() turns false, but send_caption still records,
// so a caption sent too late shows up in the vector.
class RecordingOverlay final : public ZavovUdodoServer {
 public:
  explicit RecordingOverlay(std::vector<ZavovUdodoCaption>* sent, bool running = true)
      : sent_(sent), running_(running) {}
  bool running() const override { return running_; }
  void send_caption(const ZavovUdodoCaption& caption) override { sent_->push_back(caption); }
  void stop() override { running_ = false; }

 private:
  std::vector<ZavovUdodoCaption>* sent_;
  bool running_;
};

// Unlike RecordingOverlay, it reports itself running even after stop(); what a test varies is the
// fixed number of phones.
class RecordingPhones final : public ContinuityServer {
 public:
  RecordingPhones(std::vector<ContinuityCaption>* sent, size_t phones)
      : sent_(sent), phones_(phones) {}
  bool running() const override { return true; }
  size_t connected_phones() const override { return phones_; }
  void send_caption(const ContinuityCaption& caption) override { sent_->push_back(caption); }
  void stop() override {}

 private:
  std::vector<ContinuityCaption>* sent_;
  size_t phones_;
};

// What a test states about an item.
struct ItemShape {
  std::string text;
  std::optional<std::string> time;
  std::optional<std::string> source;
  bool complete = false;
  bool notice = false;
  friend bool operator==(const ItemShape&, const ItemShape&) = default;
};

// Keeps an absent time or source (nullopt) distinct from one that is present but empty, so a
// comparison can tell them apart.
inline ItemShape shape_of(const TranscriptItem& item) {
  auto plain = [](const std::optional<SharedText>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return text->str();
  };
  return {item.text.str(), plain(item.time), plain(item.source), item.complete, item.notice};
}

// Shapes come in the order of view.items, so a comparison with an expected vector checks order as
// well.
inline std::vector<ItemShape> shapes_of(const TranscriptView& view) {
  std::vector<ItemShape> shapes;
  for (const TranscriptItem& item : view.items) shapes.push_back(shape_of(item));
  return shapes;
}

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in ItemShape's namespace. An unfinished item "hi" without time or source prints as {"hi"
// time=- source=- open}.
inline std::ostream& operator<<(std::ostream& out, const ItemShape& shape) {
  return out << "{\"" << shape.text << "\" time=" << shape.time.value_or("-")
             << " source=" << shape.source.value_or("-") << (shape.complete ? " complete" : " open")
             << (shape.notice ? " notice" : "") << "}";
}

// A speech line with nothing but its text.
inline void push_text(TranscriptView& view, std::string line) {
  view.push_line_enriched(std::move(line), false, std::nullopt, std::nullopt, {}, std::nullopt, {});
}

}  // namespace studio::testing

// The window's plain text: finished lines with their labels and translations, then the live
// lines, then the newest status; text from outside comes through byte for byte.
#include "platform/ui/plain_transcript.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

std::unique_ptr<studio::TranscriptView> empty_view() {
  auto view = std::make_unique<studio::TranscriptView>(studio::ViewStart{});
  view->status_log.clear();
  return view;
}

studio::TranscriptItem item(std::string text, std::optional<std::string> time,
                            std::optional<std::string> source,
                            std::optional<std::string> translation) {
  studio::TranscriptItem made;
  made.text = std::move(text);
  if (time) made.time = studio::SharedText(*time);
  if (source) made.source = studio::SharedText(*source);
  if (translation) made.translation = studio::SharedText(*translation);
  return made;
}

TEST(PlainTranscript, LinesLabelsLiveTextsAndStatusInOrder) {
  auto view = empty_view();
  EXPECT_EQ(plain_transcript_text(*view), "");
  view->items.push_back(item("안녕하세요.", "10:00:01", "시스템", "Hello."));
  view->items.push_back(item("<b>&amp;</b>", std::nullopt, std::nullopt, std::nullopt));
  view->partial_mic = "지금 말하는";
  view->partial_other = "other";
  view->status_log.push_back("오래된 상태");
  view->status_log.push_back("듣는 중…");
  EXPECT_EQ(plain_transcript_text(*view),
            "[10:00:01] [시스템] 안녕하세요.\n"
            "    Hello.\n"
            "<b>&amp;</b>\n"
            "마이크… 지금 말하는\n"
            "… other\n"
            "\n"
            "— 듣는 중…\n");
}

}  // namespace
}  // namespace platform::ui

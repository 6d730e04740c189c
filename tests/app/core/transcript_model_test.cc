// The transcript ring: how finished lines become and extend items, what they carry, the ring's
// bound, the status log, the text views, copying and the card drag.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/text_scan.h"
#include "app/core/transcript_view.h"
#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

using namespace std::chrono_literals;
using testing::FakeUiContext;
using testing::ItemShape;
using testing::make_view;
using testing::push_text;
using testing::shapes_of;

// The separator goes between units, not after the last, so 21 units with a space make exactly 21
// words.
std::string repeat(std::string_view unit, size_t times, std::string_view separator = "") {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    if (i > 0) out.append(separator);
    out.append(unit);
  }
  return out;
}

// One row: the lines are pushed in turn into a new view, and items is the whole expected ring. An
// ItemShape gives text, time, source, whether the item is complete and whether it is a notice.
struct MergeCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<ItemShape> items;
};

// A line joins the open item of its own source; a complete item takes no more. Completion is
// judged again after each merge: 60 and 3 characters with a space make 64 and stay open, then a
// space and one more make 66 and complete, so the next line starts a new item. An ending alone is
// not enough: the same Korean ending completes three words but leaves two words open.
TEST(PushLineEnriched, MergingTable) {
  const std::string mic = "마이크";
  const std::string system = "시스템";
  const MergeCase cases[] = {
      {"a complete Korean sentence",
       {"[14:03:27] [마이크] 오늘 회의를 시작하겠습니다"},
       {{"오늘 회의를 시작하겠습니다", "14:03:27", mic, true, false}}},
      {"a two-word phrase stays open",
       {"[14:03:27] [마이크] 회의를 시작하겠습니다"},
       {{"회의를 시작하겠습니다", "14:03:27", mic, false, false}}},
      {"open sentences of two sources grow apart",
       {"[마이크] 그래서 우리는", "[마이크] 내일 다시", "[시스템] 안녕하세요 여러분 반갑습니다"},
       {{"그래서 우리는 내일 다시", std::nullopt, mic, false, false},
        {"안녕하세요 여러분 반갑습니다", std::nullopt, system, true, false}}},
      {"another source's line leaves the open item open for more",
       {"[마이크] 그래서 우리는", "[시스템] 네", "[마이크] 내일 다시 봅시다"},
       {{"그래서 우리는 내일 다시 봅시다", std::nullopt, mic, false, false},
        {"네", std::nullopt, system, false, false}}},
      {"a merge that reaches a Korean ending completes the item",
       {"[마이크] 그래서 우리는", "[마이크] 내일 갔습니다", "[마이크] 새 문장"},
       {{"그래서 우리는 내일 갔습니다", std::nullopt, mic, true, false},
        {"새 문장", std::nullopt, mic, false, false}}},
      {"Japanese joins without a space",
       {"今日は晴れです。明日は雨", "でしょう"},
       {{"今日は晴れです。", std::nullopt, std::nullopt, true, false},
        {"明日は雨でしょう", std::nullopt, std::nullopt, true, false}}},
      {"English splits at a word that ends with a dot",
       {"Hello world. How are you"},
       {{"Hello world.", std::nullopt, std::nullopt, true, false},
        {"How are you", std::nullopt, std::nullopt, false, false}}},
      {"a list number or a year is no sentence end, a word with a dot is",
       {"[마이크] 다음은", "[마이크] 3.", "[마이크] 2024.", "[마이크] Done.", "[마이크] 다음"},
       {{"다음은 3. 2024. Done.", std::nullopt, mic, true, false},
        {"다음", std::nullopt, mic, false, false}}},
      {"21 words stay open, 22 words complete",
       {repeat("a", 21, " "), "[마이크] " + repeat("b", 22, " ")},
       {{repeat("a", 21, " "), std::nullopt, std::nullopt, false, false},
        {repeat("b", 22, " "), std::nullopt, mic, true, false}}},
      {"64 characters stay open, 65 complete",
       {repeat("가", 64), "[마이크] " + repeat("나", 65)},
       {{repeat("가", 64), std::nullopt, std::nullopt, false, false},
        {repeat("나", 65), std::nullopt, mic, true, false}}},
      {"a merge past 64 characters completes",
       {repeat("가", 60), repeat("나", 3), "다", "라"},
       {{repeat("가", 60) + " " + repeat("나", 3) + " 다", std::nullopt, std::nullopt, true, false},
        {"라", std::nullopt, std::nullopt, false, false}}},
      {"characters are what users see, not code points",
       {repeat("\u1100\u1161", 64)},  // 64 syllables in decomposed jamo
       {{repeat("\u1100\u1161", 64), std::nullopt, std::nullopt, false, false}}},
      {"a merge past 21 words completes",
       {repeat("a", 20, " "), "b c"},
       {{repeat("a", 20, " ") + " b c", std::nullopt, std::nullopt, true, false}}},
      {"media lines are never merged",
       {"[00:00.0 → 00:01.2] [영상] 그래서 우리는", "[00:01.2 → 00:02.0] [영상] 내일 다시"},
       {{"그래서 우리는", "00:00.0 → 00:01.2", "영상", true, false},
        {"내일 다시", "00:01.2 → 00:02.0", "영상", true, false}}},
      {"an arrow time label marks a media line",
       {"[00:01.0 → 00:02.5] 그래서 우리는", "내일 다시"},
       {{"그래서 우리는", "00:01.0 → 00:02.5", std::nullopt, true, false},
        {"내일 다시", std::nullopt, std::nullopt, false, false}}},
      {"a later time label fills an item without one",
       {"[마이크] 그래서 우리는", "[10:00:00] [마이크] 내일 다시"},
       {{"그래서 우리는 내일 다시", "10:00:00", mic, false, false}}},
      {"an empty body changes nothing", {"[14:00:00] [마이크]   ", "[시스템]", "   "}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = make_view();
    for (const std::string& line : c.lines) push_text(*view, line);
    EXPECT_EQ(shapes_of(*view), c.items);
    // Ids start at 1 and follow the order of creation, and merging uses none up. next_item_id is
    // the id given last, not the next free one, so it is 0 when nothing was added.
    for (size_t i = 0; i < view->items.size(); ++i) EXPECT_EQ(view->items[i].id, i + 1);
    EXPECT_EQ(view->next_item_id, view->items.size());
  }
}

// Pausing drops speech but lets notices through. After the pause the mic line still finds its open
// item behind the newer notice, which is complete from the start. A notice also drops the speaker,
// translation, words, prosody and notes that came with it.
TEST(PushLineEnriched, NoticesAreNeverMergeTargetsAndAreAddedWhilePaused) {
  auto view = make_view();
  push_text(*view, "[마이크] 그래서 우리는");
  view->paused = true;
  push_text(*view, "[마이크] 들리지 않음");
  view->push_line_enriched("[12:00:00] [마이크] 모델 로드 실패", true, "Me", "failure",
                           {{"x", 1, 2}}, ProsodyInfo{0.5f, 1, 3}, {{"t", "n", "k"}});
  view->paused = false;
  push_text(*view, "[마이크] 내일 다시");

  const std::vector<ItemShape> expected = {
      {"그래서 우리는 내일 다시", std::nullopt, "마이크", false, false},
      {"모델 로드 실패", "12:00:00", "마이크", true, true},
  };
  EXPECT_EQ(shapes_of(*view), expected);
  const TranscriptItem& notice = view->items[1];
  EXPECT_EQ(notice.speaker, std::nullopt);
  EXPECT_EQ(notice.translation, std::nullopt);
  EXPECT_TRUE(notice.words.empty());
  EXPECT_TRUE(notice.marginalia.empty());
  EXPECT_EQ(notice.prosody, std::nullopt);
}

TEST(PushLineEnriched, WhatEachPieceCarries) {
  auto view = make_view();
  const std::vector<WordSpan> words = {{"今日は", 0, 300}, {"雨", 300, 600}};
  const ProsodyInfo prosody{0.2f, 0.7f, 120};
  // Two pieces: the translation is dropped, the last piece takes words, prosody and the notes.
  view->push_line_enriched("[09:00:00] [시스템] $5 です。明日は雨", false, "  Guest ",
                           "It is a $5 day. Tomorrow rain", words, prosody,
                           {{"明日", "tomorrow", "idiom"}});
  ASSERT_EQ(view->items.size(), 2u);
  // The references are read again after the next push. That push extends the last item in place
  // and adds none, so they stay valid and show the merged values.
  const TranscriptItem& first = view->items[0];
  const TranscriptItem& second = view->items[1];
  EXPECT_EQ(first.text, "$5 です。");
  EXPECT_EQ(first.translation, std::nullopt);
  EXPECT_TRUE(first.words.empty());
  EXPECT_EQ(first.prosody, std::nullopt);
  EXPECT_EQ(first.marginalia, (std::vector<MarginaliaItem>{{"$5", "₩7000", "currency"}}))
      << "an earlier piece gets the notes of its own text";
  EXPECT_EQ(first.speaker, SharedText("  Guest "));
  EXPECT_EQ(second.text, "明日は雨");
  EXPECT_EQ(second.words, words);
  EXPECT_EQ(second.prosody, prosody);
  EXPECT_EQ(second.marginalia, (std::vector<MarginaliaItem>{{"明日", "tomorrow", "idiom"}}));
  EXPECT_EQ(second.time, SharedText("09:00:00"));

  // A one-piece line merged in: the translation replaces, words append, prosody replaces,
  // notes join without repeating a term, and a blank speaker is not kept.
  const ProsodyInfo louder{0.9f, 0.1f, 10};
  // The last item is still open and has the same source, so this line joins it. Its 明日 note is
  // dropped because the item already has that term, and the first meaning, tomorrow, stays.
  view->push_line_enriched("[시스템] でしょう 12°F", false, " ", "  Rain, probably  ",
                           {{"でしょう", 600, 900}}, louder,
                           {{"明日", "again", "idiom"}, {"12°F", "-11.1°C", "unit"}});
  ASSERT_EQ(view->items.size(), 2u);
  EXPECT_EQ(second.text, "明日は雨でしょう 12°F");
  EXPECT_EQ(second.translation, SharedText("Rain, probably"));
  EXPECT_EQ(second.words.size(), 3u);
  EXPECT_EQ(second.words.back().w, "でしょう");
  EXPECT_EQ(second.prosody, louder);
  EXPECT_EQ(second.marginalia, (std::vector<MarginaliaItem>{{"明日", "tomorrow", "idiom"},
                                                            {"12°F", "-11.1°C", "unit"}}));
  EXPECT_EQ(second.speaker, SharedText("  Guest "));
}

TEST(PushLineEnriched, DeterministicNotesWhenTheLineBringsNone) {
  auto view = make_view();
  push_text(*view, "[시스템] $1,200 and 98.6°F at 3pm PST");
  ASSERT_EQ(view->items.size(), 1u);
  // The sums behind the notes: 1,200 dollars at 1,400 won each are 1,680,000, or 168만; 98.6 minus
  // 32, times 5/9, is 37.0; and PST is 8 hours behind UTC while KST is 9 ahead, which makes 17.
  EXPECT_EQ(view->items[0].marginalia,
            (std::vector<MarginaliaItem>{{"$1,200", "₩168만", "currency"},
                                         {"98.6°F", "37.0°C", "unit"},
                                         {"PST", "KST +17h", "time"}}));
  // Merged pieces add at most four notes in all.
  push_text(*view, "[마이크] $1 $2");
  push_text(*view, "[마이크] $2 $3 $4 $5");
  ASSERT_EQ(view->items.size(), 2u);
  // $1 and $2 are there already, so the repeated $2 is skipped, $3 and $4 fill the four places and
  // $5 is left out.
  EXPECT_EQ(view->items[1].marginalia.size(), kMaxItemMarginalia);
  EXPECT_EQ(view->items[1].marginalia.back().term, "$4");
}

// Item 1 is open after the first line and grows when the second is split at 갔습니다, whose rest
// becomes item 2. The cache answers item 2 and the line itself brings item 3's translation, so
// just items 1 and 4 are left to ask for.
TEST(PushLineEnriched, AsksForTheMissingTranslationsInOrder) {
  auto view = make_view(TranslateLang::En);
  view->translation_cache->insert("en", "새 문장", "A new sentence");
  push_text(*view, "[마이크] 그래서 우리는");
  push_text(*view, "[마이크] 내일 우리 갔습니다 새 문장");
  view->push_line_enriched("[시스템] 다른 소스", false, std::nullopt, "Other source", {},
                           std::nullopt, {});
  push_text(*view, "[00:01 → 00:02] [영상] 영상 줄");

  ASSERT_EQ(view->items.size(), 4u);
  EXPECT_EQ(view->items[1].translation, SharedText("A new sentence")) << "from the cache";
  EXPECT_EQ(view->items[2].translation, SharedText("Other source"));
  const std::vector<TranslationJob> jobs = view->translator_queue->queued_jobs();
  // Each request goes to the front of the item jobs; a later request for the same item
  // replaces the earlier one.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].item_id, 4u);
  EXPECT_EQ(jobs[0].text, "영상 줄");
  EXPECT_EQ(jobs[0].source, "영상");
  EXPECT_EQ(jobs[1].item_id, 1u);
  EXPECT_EQ(jobs[1].text, "그래서 우리는 내일 우리 갔습니다");
  EXPECT_EQ(jobs[1].source, "마이크");
  EXPECT_EQ(jobs[1].target, "en");
  EXPECT_EQ(jobs[1].epoch, view->translate_epoch);

  // Without a target nothing is queued.
  auto untranslated = make_view(TranslateLang::Off);
  push_text(*untranslated, "오늘 회의를 시작하겠습니다");
  EXPECT_TRUE(untranslated->translator_queue->queued_jobs().empty());
}

TEST(PushLineEnriched, SendsTheNewestItemToThePeers) {
  auto view = make_view();
  std::vector<ZavovUdodoCaption> overlay;
  std::vector<ContinuityCaption> phones;
  view->glass_stage = std::make_unique<testing::RecordingOverlay>(&overlay);
  view->continuity = std::make_unique<testing::RecordingPhones>(&phones, 1);
  view->glass_stage_theme = 2;
  view->glass_stage_badge = true;
  view->peer_volatile_text = "아직";
  view->push_line_enriched("[시스템] 안녕하세요 여러분 반갑습니다", false, std::nullopt, "Hi all",
                           {}, ProsodyInfo{0.3f, 0.8f, 250}, {});
  push_text(*view, "[00:01 → 00:02] [영상] 파일 줄");  // media lines are not broadcast
  view->push_line_enriched("오류", true, std::nullopt, std::nullopt, {}, std::nullopt, {});

  // Three lines were pushed but one caption goes out: besides the media line, the notice is held
  // back too.
  ASSERT_EQ(overlay.size(), 1u);
  EXPECT_EQ(overlay[0].committed_text, "안녕하세요 여러분 반갑습니다");
  EXPECT_EQ(overlay[0].volatile_text, "아직");
  EXPECT_EQ(overlay[0].committed_translation, "Hi all");
  EXPECT_EQ(overlay[0].speaker, "시스템");
  EXPECT_EQ(overlay[0].track, "guest");
  EXPECT_EQ(overlay[0].emphasis, 0.8f);
  EXPECT_EQ(overlay[0].pause_ms, 250u);
  EXPECT_EQ(overlay[0].theme, 2);
  EXPECT_TRUE(overlay[0].badge);
  EXPECT_EQ(overlay[0].timestamp_ms, 0u);
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].committed_text, "안녕하세요 여러분 반갑습니다");
  EXPECT_EQ(phones[0].speaker, "시스템");

  // No phone connected, overlay stopped: nothing goes out.
  view->continuity = std::make_unique<testing::RecordingPhones>(&phones, 0);
  view->glass_stage->stop();
  push_text(*view, "더 많은 말");
  EXPECT_EQ(overlay.size(), 1u);
  EXPECT_EQ(phones.size(), 1u);
}

TEST(TranscriptRing, KeepsTheNewest300AndIdsKeepRisingAfterClear) {
  FakeUiContext ui;
  auto view = make_view();
  for (int i = 1; i <= 301; ++i) push_text(*view, "문장 " + std::to_string(i) + ".");
  // The 301st item pushes out the oldest, so positions shift by one while ids stay. Lookups such
  // as set_item_translation therefore go by id.
  ASSERT_EQ(view->items.size(), kTranscriptCapacity);
  EXPECT_EQ(view->items.front().id, 2u);
  EXPECT_EQ(view->items.front().text, "문장 2.");
  EXPECT_EQ(view->items.back().id, 301u);
  EXPECT_EQ(view->next_item_id, 301u);
  // A translation for an item that has left the ring finds nothing.
  EXPECT_FALSE(view->set_item_translation(1, "gone"));
  EXPECT_TRUE(view->set_item_translation(2, " kept "));
  EXPECT_EQ(view->items.front().translation, SharedText("kept"));

  view->partial_mic = "말하는 중";
  view->partial_speaker = SharedText("Me");
  view->selection_anchor = 5;
  view->copied_item = 5;
  view->drag_selecting = true;
  view->drag_pointer_y = 3.0f;
  // The generation number tells a running drag loop that it belongs to an older drag, so clearing
  // must raise it as well as reset the selection.
  const uint64_t drag_generation = view->drag_generation;
  view->clear_history(ui);
  EXPECT_TRUE(view->items.empty());
  EXPECT_TRUE(view->partial_mic.empty());
  EXPECT_EQ(view->partial_speaker, SharedText("Me")) << "the speaker survives a clear";
  EXPECT_EQ(view->selection_anchor, std::nullopt);
  EXPECT_EQ(view->copied_item, std::nullopt);
  EXPECT_FALSE(view->drag_selecting);
  EXPECT_EQ(view->drag_pointer_y, std::nullopt);
  EXPECT_EQ(view->drag_generation, drag_generation + 1);
  EXPECT_EQ(ui.redraws(), 1);

  push_text(*view, "다시 시작합니다.");
  ASSERT_EQ(view->items.size(), 1u);
  // Ids go on from 301 after a clear. Were they to restart, a translation that arrives late for an
  // old item could land on a new one.
  EXPECT_EQ(view->items.front().id, 302u);
}

TEST(StatusLog, KeepsTheNewest16) {
  auto view = make_view();
  for (int i = 0; i < 20; ++i) view->push_status(SharedText("상태 " + std::to_string(i)));
  ASSERT_EQ(view->status_log.size(), kStatusLogCapacity);
  EXPECT_EQ(view->status_log.front(), "상태 4");
  EXPECT_EQ(view->status_log.back(), "상태 19");
}

// The tail is the last max_chars characters, and a part word at its start is dropped if white
// space comes within the first 12. For 10, the cut gives "amma delta", hence "… delta". With the
// space in 13th place nothing is dropped, so a long word is kept in part. The mark and its space
// come on top of max_chars.
TEST(ContinuousTail, CutsAtCharactersAndStartsAtAWord) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_chars;
    std::optional<std::string> tail;
  };
  const Case cases[] = {
      {"short enough", "alpha beta", 10, "alpha beta"},
      {"cut to a whole word", "alpha beta gamma delta", 10, "… delta"},
      {"no white space to cut at", "abcdefghijklmnopqrstuvwxyz", 5, "… vwxyz"},
      {"space as 12th character", "zzz" + repeat("a", 11) + " " + repeat("b", 8), 20,
       "… " + repeat("b", 8)},
      {"space as 13th character", "zzz" + repeat("a", 12) + " " + repeat("b", 7), 20,
       "… " + repeat("a", 12) + " " + repeat("b", 7)},
      {"characters, not code points", repeat("\u1100\u1161", 5), 3,
       "… " + repeat("\u1100\u1161", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = make_view();
    TranscriptItem item;
    item.id = 1;
    item.text = SharedText(c.text);
    // The item goes straight into the ring, so push_line_enriched cannot trim, split or complete
    // the text.
    view->items.push_back(std::move(item));
    const std::optional<SharedText> tail = view->continuous_tail(c.max_chars);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->str(), *c.tail);
  }

  auto view = make_view();
  EXPECT_EQ(view->continuous_tail(40), std::nullopt);
  push_text(*view, "[마이크] 첫 문장이 끝났습니다");
  view->push_line_enriched("알림", true, std::nullopt, std::nullopt, {}, std::nullopt, {});
  view->partial_system = "  시스템 말 ";
  view->partial_other = "기타";
  // The notice is left out, and the live lines follow the finished text, trimmed and joined by
  // single spaces.
  EXPECT_EQ(view->continuous_tail(100)->str(), "첫 문장이 끝났습니다 시스템 말 기타");
  // The last 7 characters are "스템 말 기타"; the part word 스템 goes, which leaves "말 기타".
  const std::optional<SharedText> cut = view->continuous_tail(7);
  EXPECT_EQ(cut->str(), "… 말 기타");
}

// The method is compared with a plain cut of the whole text, using the same word search over 12
// characters, so a shortcut that reads fewer items must still give the same result. The 300 items
// fill the ring without pushing one out, so everything matches what the view holds. The limits run
// from 0 to 10000, more than the roughly 4,700 characters there are.
TEST(ContinuousTail, OnlyTheNewestItemsDecideTheTailOfAFullRing) {
  auto view = make_view();
  std::string everything;
  for (int i = 0; i < 300; ++i) {
    // Mixed widths: Hangul, decomposed jamo, ASCII, kana.
    const std::string text = "문장" + std::to_string(i) + " \u1100\u1161 end かな.";
    push_text(*view, text);
    if (!everything.empty()) everything += ' ';
    everything += text;
  }
  view->partial_mic = "live";
  everything += " live";
  for (size_t max_chars : {0u, 1u, 5u, 17u, 18u, 40u, 120u, 1000u, 10000u}) {
    SCOPED_TRACE(max_chars);
    EXPECT_EQ(view->continuous_tail(max_chars)->str(),
              cut_to_last_characters(everything, max_chars, 12));
  }
}

// Finished items come first, each with its source label if it has one and its translation on a
// line of its own; the notice is skipped. Live lines follow, trimmed, in the order system, mic,
// other.
TEST(FullContinuousText, EntriesWithSourcesTranslationsAndLiveLines) {
  auto view = make_view(TranslateLang::Ja);
  view->push_line_enriched("[마이크] 안녕하세요 여러분 반갑습니다", false, std::nullopt,
                           " こんにちは ", {}, std::nullopt, {});
  push_text(*view, "출처 없는 문장입니다.");
  view->push_line_enriched("오류", true, std::nullopt, std::nullopt, {}, std::nullopt, {});
  view->partial_system = " 듣는 ";
  view->partial_mic = "말하는";
  view->partial_other = "기타 ";
  EXPECT_EQ(view->full_continuous_text(),
            "[마이크] 안녕하세요 여러분 반갑습니다\n[JA] こんにちは\n출처 없는 문장입니다.\n"
            "[시스템] 듣는\n[마이크] 말하는\n기타");
  // Switching translation off hides the line but keeps the stored text, which translated_texts
  // still returns.
  view->translate_lang = TranslateLang::Off;
  EXPECT_EQ(view->full_continuous_text().find("[JA]"), std::string::npos);
  EXPECT_EQ(view->translated_texts(), std::vector<SharedText>{SharedText("こんにちは")});
}

TEST(CopySelectedRange, SingleCardRangeAndNothing) {
  FakeUiContext ui;
  auto view = make_view(TranslateLang::En);
  view->push_line_enriched("하나 둘 셋입니다.", false, std::nullopt, "One two three", {},
                           std::nullopt, {});                                                // 1
  view->push_line_enriched("알림", true, std::nullopt, std::nullopt, {}, std::nullopt, {});  // 2
  push_text(*view, "넷 다섯 여섯입니다.");                                                   // 3
  push_text(*view, "일곱 여덟 아홉입니다.");                                                 // 4

  view->copy_selected_range(ui);  // no anchor
  EXPECT_TRUE(ui.clipboard_history().empty());

  view->selection_anchor = 3;
  view->copy_selected_range(ui);
  EXPECT_EQ(view->copied_item, 3u);
  EXPECT_EQ(ui.clipboard_history().back(), "넷 다섯 여섯입니다.");

  // The anchor lies after the end here, so the range runs backwards; the copy still comes out in
  // ring order, without notice 2.
  view->selection_anchor = 4;
  view->selection_end = 1;
  view->copy_selected_range(ui);
  EXPECT_EQ(view->copied_item, kCopiedRangeMarker);
  // This is 2 to the power 64 minus 3, far above the ids a ring counts up from 1, so a copied
  // range cannot be taken for one card.
  EXPECT_EQ(kCopiedRangeMarker, 18446744073709551613u);
  EXPECT_EQ(ui.clipboard_history().back(),
            "하나 둘 셋입니다.\n[EN] One two three\n넷 다섯 여섯입니다.\n일곱 여덟 아홉입니다.");
  EXPECT_EQ(ui.redraws(), 2);

  // Only the notice is in range: nothing is written and nothing changes.
  view->selection_anchor = 2;
  view->selection_end = 2;
  view->copy_selected_range(ui);
  EXPECT_EQ(ui.clipboard_history().size(), 2u);
  EXPECT_EQ(view->copied_item, kCopiedRangeMarker);
}

TEST(StartCardDrag, SelectsCopiesAndAutoscrollsWhileTheDragLasts) {
  FakeUiContext ui;
  auto view = make_view();
  push_text(*view, "첫째 문장입니다.");
  push_text(*view, "둘째 문장입니다.");
  int steps = 0;
  // The step counts its calls and moves the selection end, as a pointer further down would. steps
  // is a local of the test, so it can still be read once the view has gone.
  view->drag_selection_step = [&](TranscriptView& self, UiContext&) {
    ++steps;
    self.selection_end = 2;
  };

  // A drag that does not extend sets both ends to the card and copies it at once.
  view->start_card_drag(1, false, 42.5f, ui);
  EXPECT_EQ(view->selection_anchor, 1u);
  EXPECT_EQ(view->selection_end, 1u);
  EXPECT_TRUE(view->drag_selecting);
  EXPECT_EQ(view->drag_pointer_y, 42.5f);
  EXPECT_EQ(view->copied_item, 1u);
  EXPECT_EQ(ui.clipboard_history().back(), "첫째 문장입니다.");
  EXPECT_EQ(view->drag_generation, 1u);

  // The loop waits 16 ms before each step: none at 15, the first at 16, and three more by 64.
  ui.advance(15ms);
  EXPECT_EQ(steps, 0);
  ui.advance(1ms);
  EXPECT_EQ(steps, 1);
  ui.advance(16ms * 3);
  EXPECT_EQ(steps, 4);

  // Extending ends the drag: the loop stops and the range is copied.
  view->start_card_drag(2, true, 0, ui);
  EXPECT_EQ(view->selection_end, 2u);
  EXPECT_FALSE(view->drag_selecting);
  EXPECT_EQ(view->drag_pointer_y, std::nullopt);
  EXPECT_EQ(view->drag_generation, 2u);
  EXPECT_EQ(view->copied_item, kCopiedRangeMarker);
  // Six steps would fit into 100 ms, so an unchanged count and no pending timer show that the loop
  // ended and did not merely idle.
  ui.advance(100ms);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(ui.pending_timers(), 0u);

  // A new drag, then clearing: the old loop sees another generation and ends.
  view->start_card_drag(2, false, 1, ui);
  ui.advance(16ms);
  EXPECT_EQ(steps, 5);
  view->clear_history(ui);
  ui.advance(100ms);
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(ui.pending_timers(), 0u);

  // A loop whose view has gone ends without touching it.
  view->start_card_drag(1, false, 1, ui);
  // The timer set by the drag is still pending here and fires after the view is destroyed.
  view.reset();
  ui.advance(100ms);
  EXPECT_EQ(steps, 5);
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

// Many short lines of awkward bytes, speech and notices mixed, into one ring: its invariants
// hold after each.
TEST(PushLineEnriched, RingInvariantsHoldForAwkwardInput) {
  // The set includes the first two bytes of the three-byte 。 and a 0xFF byte, which UTF-8 never
  // uses, so cuts and scans meet broken text. Twelve units in three places give 1,728 lines.
  const std::vector<std::string> units = {"[",    "] ", "[마이크]", " ",  "。",   "\xE3\x80",
                                          "\xFF", "$5", "PST",      "가", "です", "→"};
  auto view = make_view(TranslateLang::En);
  size_t pushed = 0;
  for (const std::string& a : units) {
    for (const std::string& b : units) {
      for (const std::string& c : units) {
        view->push_line_enriched(a + b + c, ++pushed % 7 == 0, std::nullopt, std::nullopt, {},
                                 std::nullopt, {});
        ASSERT_LE(view->items.size(), kTranscriptCapacity);
        // A line with an empty body adds nothing, so the ring may still be empty after the first
        // ones.
        if (view->items.empty()) continue;
        // The newest item has the last id given, even when the line extended an older one or added
        // nothing.
        EXPECT_EQ(view->items.back().id, view->next_item_id);
        EXPECT_FALSE(view->items.back().text.empty());
        EXPECT_LE(view->items.back().marginalia.size(), kMaxItemMarginalia);
      }
    }
  }
  for (size_t i = 1; i < view->items.size(); ++i) {
    EXPECT_LT(view->items[i - 1].id, view->items[i].id);
  }
  // More ids than places means that old items were pushed out, so the size check above was really
  // put to the test.
  EXPECT_GT(view->next_item_id, kTranscriptCapacity);
}

}  // namespace
}  // namespace studio

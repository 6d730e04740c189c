// TranscriptView::apply for every message kind and the end of a backend's output. Each case
// states how the whole observable state should differ from before, so a change a case does
// not expect fails it too.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/core/backend_child_process.h"
#include "app/core/transcript_view.h"
#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

using namespace std::chrono_literals;
using testing::FakeUiContext;
using testing::ItemShape;
using testing::make_view;
using testing::shapes_of;

// A copy of the view state that apply can change, taken so that two moments can be compared as a
// whole. State that is not copied here is not guarded by the cases, so a new field of the view
// needs a member here and a line in snapshot.
struct Snapshot {
  std::deque<SharedText> status_log;
  std::vector<ItemShape> items;
  std::optional<std::string> saved_transcript_path;
  std::vector<std::string> live;  // partials, their translations, then the peer texts
  std::optional<SharedText> partial_speaker;
  std::optional<ProsodyInfo> partial_prosody;
  std::vector<MarginaliaItem> partial_marginalia;
  // Time stamps are compared exactly. That works because the context's clock moves when a test
  // advances it, not by itself.
  Instant last_voice_at;
  Instant last_partial_translation_at;
  float level = 0;
  std::deque<float> level_history;
  float backend_mem_mb = 0;
  std::vector<ModelItem> backend_models;
  std::string model;
  std::optional<SharedText> whisper_reply;
  std::optional<uint32_t> whisper_reply_ms;
  bool whisper_pending = false;
  bool whisper_input_active = false;
  std::vector<std::string> screen_terms;
  std::optional<std::string> screen_app;
  std::vector<TranslationJob> jobs;
  bool scrolled_to_bottom = false;
  // The defaulted comparison covers each member, so a newly added one takes part without further
  // code, provided its type has an equality operator.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Positions in Snapshot::live. The order must match the list of pointers in snapshot; if one is
// changed alone, cases would check the wrong text. The enum is unscoped so that its values can
// index the vector directly.
enum Live : size_t {
  kSystem,
  kMic,
  kOther,
  kTrSystem,
  kTrMic,
  kTrOther,
  kPeerCommitted,
  kPeerVolatile,
  kPeerCommittedTr,
  kPeerVolatileTr,
  kLiveCount
};

// Everything is copied by value, so the result stays as it was while the view goes on changing.
// The view must have a translator queue, since its pointer is followed without a check.
Snapshot snapshot(const TranscriptView& view) {
  Snapshot s;
  s.status_log = view.status_log;
  s.items = shapes_of(view);
  s.saved_transcript_path = view.saved_transcript_path;
  // Keep this in the order of the Live enum: the three partials, their three translations, then
  // the four peer texts.
  for (const SharedText* text :
       {&view.partial_system, &view.partial_mic, &view.partial_other, &view.partial_tr_system,
        &view.partial_tr_mic, &view.partial_tr_other, &view.peer_committed_text,
        &view.peer_volatile_text, &view.peer_committed_translation,
        &view.peer_volatile_translation}) {
    s.live.push_back(text->str());
  }
  s.partial_speaker = view.partial_speaker;
  s.partial_prosody = view.partial_prosody;
  s.partial_marginalia = view.partial_marginalia;
  s.last_voice_at = view.last_voice_at;
  s.last_partial_translation_at = view.last_partial_translation_at;
  s.level = view.level;
  s.level_history = view.level_history;
  s.backend_mem_mb = view.backend_mem_mb;
  s.backend_models = view.backend_models;
  s.model = view.model;
  s.whisper_reply = view.whisper_reply;
  s.whisper_reply_ms = view.whisper_reply_ms;
  s.whisper_pending = view.whisper_pending;
  s.whisper_input_active = view.whisper_input_active;
  s.screen_terms = view.glossary.screen_terms;
  s.screen_app = view.glossary.screen_app;
  s.jobs = view.translator_queue->queued_jobs();
  s.scrolled_to_bottom = view.transcript_scroll.bottom_requested;
  return s;
}

// GoogleTest prints both states through this when a comparison fails. Models, notes, terms and
// jobs appear as counts, and some compared fields, such as whisper_reply_ms, are not printed, so a
// mismatch may lie in something the output does not spell out.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  out << "status:";
  for (const SharedText& text : s.status_log) out << " [" << text.str() << "]";
  out << "\nitems:";
  for (const ItemShape& item : s.items) out << " " << item;
  out << "\nsaved: " << s.saved_transcript_path.value_or("-") << "\nlive:";
  for (const std::string& text : s.live) out << " [" << text << "]";
  out << "\nspeaker: " << (s.partial_speaker ? s.partial_speaker->str() : "-")
      << " notes: " << s.partial_marginalia.size() << " level: " << s.level
      << " mem: " << s.backend_mem_mb << " history:";
  for (float v : s.level_history) out << " " << v;
  out << "\nmodel: " << s.model << " models: " << s.backend_models.size()
      << " reply: " << (s.whisper_reply ? s.whisper_reply->str() : "-")
      << " active: " << s.whisper_input_active << " terms: " << s.screen_terms.size()
      << " jobs: " << s.jobs.size() << " bottom: " << s.scrolled_to_bottom
      << " voice@: " << s.last_voice_at.time_since_epoch().count();
  return out;
}

Event message(BackendMsg::Kind kind) {
  return Event::message(BackendMsg{std::move(kind)});
}

// Fields other than the text keep their defaults, which is how a case describes a message that
// lacks those keys.
BackendMsg::Partial partial(std::string text) {
  BackendMsg::Partial p;
  p.text = std::move(text);
  return p;
}

BackendMsg::Text finished(std::string text) {
  BackendMsg::Text t;
  t.text = std::move(text);
  return t;
}

// Collects the captions that the recording overlay receives, in order of arrival.
struct Peers {
  std::vector<ZavovUdodoCaption> overlay;
};

// One row of the table. EveryMessageKind runs setup, takes a snapshot, lets expect edit that
// snapshot, applies the events and finally calls sent. Rows are filled by position, so the order
// of these members matters.
struct ApplyCase {
  const char* name;
  std::function<void(TranscriptView&)> setup;
  // Applied in order to the same view; the state is compared once, after the last of them.
  std::vector<Event> events;
  // Turns the state before into the state expected after, given the context's time.
  std::function<void(Snapshot&, Instant now)> expect;
  // Checks what went out: captions and revealed files.
  std::function<void(const Peers&, const FakeUiContext&)> sent;
};

void nothing(TranscriptView&) {}
// For cases that must not reach the outside: neither a caption nor a revealed file is allowed.
void none_sent(const Peers& peers, const FakeUiContext& ui) {
  EXPECT_TRUE(peers.overlay.empty());
  EXPECT_TRUE(ui.revealed().empty());
}

// Most rows are added with an empty event list, and their events are pushed to cases.back() right
// after. Another add between the two would hand the events to the wrong row.
std::vector<ApplyCase> apply_cases() {
  std::vector<ApplyCase> cases;
  auto add = [&](ApplyCase c) { cases.push_back(std::move(c)); };

  // --- Status ---
  add({"status with the saved path",
       nothing,
       {},
       [](Snapshot& s, Instant) {
         // The path is the text after the prefix, and the status line itself is still logged in
         // full.
         s.saved_transcript_path = "/tmp/t.txt";
         s.status_log.push_back("저장 파일: /tmp/t.txt");
       },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Status{"저장 파일: /tmp/t.txt"}));
  add({"status with an empty saved path",
       nothing,
       {},
       [](Snapshot& s, Instant) {
         // With nothing but blanks after the prefix the path becomes an empty string, which
         // differs from having no path, and the logged line keeps its spaces.
         s.saved_transcript_path = "";
         s.status_log.push_back("저장 파일:  ");
       },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Status{"저장 파일:  "}));
  // The incoming text is the same Korean line in each round; the logged text depends on the
  // interface language, and the detail in parentheses is dropped.
  for (auto [lang, text] : {std::pair{UiLang::Ko, "듣는 중…"}, std::pair{UiLang::En, "Listening…"},
                            std::pair{UiLang::Ja, "聞き取り中…"}}) {
    add({"listening in the interface language",
         [lang](TranscriptView& view) { view.ui_lang = lang; },
         {},
         [text](Snapshot& s, Instant) { s.status_log.push_back(text); },
         none_sent});
    cases.back().events.push_back(message(BackendMsg::Status{"듣는 중 (시스템 오디오)"}));
  }
  add({"engine detail cut off",
       nothing,
       {},
       [](Snapshot& s, Instant) { s.status_log.push_back("준비 완료"); },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Status{" 준비 완료 (engine=fallback)"}));
  add({"a raw line that was no message",
       nothing,
       {},
       [](Snapshot& s, Instant) { s.status_log.push_back("{\"type\": <b>oops</b>"); },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Status{"{\"type\": <b>oops</b>"}));

  // --- Partial ---
  add({"system partial with no other keys",
       nothing,
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         // The tag in brackets selects the source and is removed from the text.
         s.live[kSystem] = "안녕하세요";
         // Without committed text the whole line counts as volatile, so it appears here as well as
         // in the source's own partial.
         s.live[kPeerVolatile] = "안녕하세요";
         s.last_partial_translation_at = now;
         // No translation came with the message, so one is requested and the stamp above moves to
         // now. The last stamp is at least a minute old here, well beyond the rate limit.
         s.jobs.push_back({TranslationJob::Kind::Partial, 0, "시스템", "안녕하세요", "en", 1});
         s.scrolled_to_bottom = true;
       },
       [](const Peers& peers, const FakeUiContext&) {
         ASSERT_EQ(peers.overlay.size(), 1u);
         EXPECT_EQ(peers.overlay[0].committed_text, "");
         EXPECT_EQ(peers.overlay[0].volatile_text, "안녕하세요");
         // With no speaker in the message the source label takes its place.
         EXPECT_EQ(peers.overlay[0].speaker, "시스템");
         // The system source is shown as "guest"; the microphone, and a line without a source, as
         // "host".
         EXPECT_EQ(peers.overlay[0].track, "guest");
       }});
  cases.back().events.push_back(message(partial("[시스템] 안녕하세요")));

  // With follow_tail off the view must not scroll, so this row expects no change to
  // scrolled_to_bottom.
  add({"partial from committed and volatile text",
       [](TranscriptView& view) { view.follow_tail = false; },
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         // The text itself is blank, so the line is built from its parts: "안녕" and "하세요" joined by
         // a space. Having no tag, it goes to the third source.
         s.live[kOther] = "안녕 하세요";
         s.live[kPeerCommitted] = "안녕";
         s.live[kPeerVolatile] = "하세요";
         s.last_partial_translation_at = now;
         s.jobs.push_back({TranslationJob::Kind::Partial, 0, std::nullopt, "안녕 하세요", "en", 1});
       },
       [](const Peers& peers, const FakeUiContext&) {
         ASSERT_EQ(peers.overlay.size(), 1u);
         EXPECT_EQ(peers.overlay[0].committed_text, "안녕");
         EXPECT_EQ(peers.overlay[0].volatile_text, "하세요");
         // The name used for a partial that has neither speaker nor source; a finished line in the
         // same position gets "Host".
         EXPECT_EQ(peers.overlay[0].speaker, "Viza");
         EXPECT_EQ(peers.overlay[0].track, "host");
       }});
  {
    BackendMsg::Partial p = partial("  ");
    p.committed_text = "안녕";
    p.volatile_text = "하세요";
    cases.back().events.push_back(message(p));
  }

  // A message that brings its own translation needs no job, so the queue and
  // last_partial_translation_at are expected to stay as they were.
  add({"partial with translations, speaker, prosody and notes",
       nothing,
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         s.live[kMic] = "네 $5 드려요";
         // The two translated parts are trimmed and joined for the source's line: " Yes " and
         // "here is five " give "Yes here is five". The peer texts below keep their spaces.
         s.live[kTrMic] = "Yes here is five";
         s.live[kPeerCommitted] = "네";
         s.live[kPeerVolatile] = "$5 드려요";
         s.live[kPeerCommittedTr] = " Yes ";
         s.live[kPeerVolatileTr] = "here is five ";
         s.partial_speaker = SharedText("Me");
         s.partial_prosody = ProsodyInfo{0.4f, 0.9f, 300};
         // Notes that come with the message are used as they are; the "$5" in the text does not
         // add a currency note to them.
         s.partial_marginalia = {{"드려요", "give", "idiom"}};
         s.scrolled_to_bottom = true;
       },
       [](const Peers& peers, const FakeUiContext&) {
         ASSERT_EQ(peers.overlay.size(), 1u);
         EXPECT_EQ(peers.overlay[0].committed_translation, " Yes ");
         EXPECT_EQ(peers.overlay[0].volatile_translation, "here is five ");
         EXPECT_EQ(peers.overlay[0].speaker, "Me");
         EXPECT_EQ(peers.overlay[0].track, "host");
         // Emphasis is the second value of the prosody and the pause is the third; the first does
         // not appear in this check.
         EXPECT_EQ(peers.overlay[0].emphasis, 0.9f);
         EXPECT_EQ(peers.overlay[0].pause_ms, 300u);
         EXPECT_EQ(peers.overlay[0].marginalia,
                   (std::vector<MarginaliaItem>{{"드려요", "give", "idiom"}}));
       }});
  {
    BackendMsg::Partial p = partial("[마이크] 네 $5 드려요");
    p.committed_text = "네";
    p.volatile_text = "$5 드려요";
    p.committed_translation = " Yes ";
    p.volatile_translation = "here is five ";
    p.speaker = "Me";
    p.prosody = ProsodyInfo{0.4f, 0.9f, 300};
    p.marginalia = std::vector<MarginaliaItem>{{"드려요", "give", "idiom"}};
    cases.back().events.push_back(message(p));
  }

  add({"partial without notes gets deterministic ones; committed text empties volatile",
       [](TranscriptView& view) {
         // With translation off nothing is queued, so the earlier partial translation stays and
         // can be seen in the caption.
         view.translate_lang = TranslateLang::Off;
         view.partial_tr_mic = "earlier";
         view.partial_speaker = SharedText("Old");
       },
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         s.live[kMic] = "가격은 $5";
         // Committed text is present but volatile text is not, so volatile becomes empty. The
         // missing "$5" is not worked out from the full line, which stays complete in the source's
         // partial.
         s.live[kPeerCommitted] = "가격은";
         // The speaker belongs to the latest partial, so a message without one removes "Old".
         s.partial_speaker.reset();
         // The note is computed from the text at a fixed rate: 5 dollars at 1400 won each give
         // ₩7000.
         s.partial_marginalia = {{"$5", "₩7000", "currency"}};
         s.scrolled_to_bottom = true;
       },
       [](const Peers& peers, const FakeUiContext&) {
         ASSERT_EQ(peers.overlay.size(), 1u);
         EXPECT_EQ(peers.overlay[0].volatile_text, "");
         EXPECT_EQ(peers.overlay[0].committed_translation, "earlier")
             << "the source's current partial translation";
         EXPECT_EQ(peers.overlay[0].speaker, "마이크");
       }});
  {
    BackendMsg::Partial p = partial("[마이크] 가격은 $5");
    p.committed_text = "가격은";
    // An empty list is treated like a missing one, so the computed note still appears.
    p.marginalia = std::vector<MarginaliaItem>{};
    cases.back().events.push_back(message(p));
  }

  // --- Text ---
  add({"finished microphone line",
       [](TranscriptView& view) {
         // Fills the live texts of two sources and the peer texts, so the row can show which of
         // them a finished line clears and which it leaves.
         view.partial_system = "시스템 말";
         view.partial_mic = "마이크 말";
         view.partial_tr_mic = "mic words";
         view.partial_tr_system = "system words";
         view.peer_committed_text = "a";
         view.peer_volatile_text = "b";
         view.peer_committed_translation = "c";
         view.peer_volatile_translation = "d";
         view.partial_speaker = SharedText("Me");
         view.partial_prosody = ProsodyInfo{1, 1, 1};
         view.partial_marginalia = {{"x", "y", "z"}};
       },
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         // Only the microphone's own live texts end; those of the system source may belong to
         // speech still going on and must remain.
         s.live[kMic] = s.live[kTrMic] = "";
         for (size_t i : {kPeerCommitted, kPeerVolatile, kPeerCommittedTr, kPeerVolatileTr}) {
           s.live[i] = "";
         }
         // Prosody and notes are cleared, but partial_speaker is not, which is why expect does not
         // mention it. The caption below still uses the source label, not "Me".
         s.partial_prosody.reset();
         s.partial_marginalia.clear();
         // Both leading brackets are taken off the line: the first becomes the time, the second
         // the source. The last flag is true for the error and end notices and false for spoken
         // lines.
         s.items.push_back({"네 알겠습니다", "14:03:27", "마이크", false, false});
         // An item job carries a number, 1 for this first item, while the partial jobs above carry
         // 0.
         s.jobs.push_back({TranslationJob::Kind::Item, 1, "마이크", "네 알겠습니다", "en", 1});
         s.scrolled_to_bottom = true;
       },
       [](const Peers& peers, const FakeUiContext&) {
         // Once for the finished line, once more for the newest item.
         ASSERT_EQ(peers.overlay.size(), 2u);
         for (const ZavovUdodoCaption& caption : peers.overlay) {
           EXPECT_EQ(caption.committed_text, "네 알겠습니다");
           EXPECT_EQ(caption.volatile_text, "");
           EXPECT_EQ(caption.speaker, "마이크");
           EXPECT_EQ(caption.track, "host");
         }
       }});
  cases.back().events.push_back(message(finished("[14:03:27] [마이크] 네 알겠습니다")));

  add({"finished line from committed text, no source or speaker",
       nothing,
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         // The text is empty, so the committed text becomes the item. It came with a translation,
         // so no job is expected.
         s.items.push_back({"오늘 회의를 시작하겠습니다", std::nullopt, std::nullopt, true, false});
         s.scrolled_to_bottom = true;
       },
       [](const Peers& peers, const FakeUiContext&) {
         ASSERT_EQ(peers.overlay.size(), 2u);
         EXPECT_EQ(peers.overlay[0].speaker, "Host");
         EXPECT_EQ(peers.overlay[0].committed_translation, "We begin");
         EXPECT_EQ(peers.overlay[0].marginalia, std::vector<MarginaliaItem>{});
       }});
  {
    BackendMsg::Text t = finished("");
    t.committed_text = "오늘 회의를 시작하겠습니다";
    t.committed_translation = "We begin";
    cases.back().events.push_back(message(t));
  }
  // The item keeps the translation that came with the line.
  add({"finished line while paused clears the live line but adds no item",
       [](TranscriptView& view) {
         // Pausing keeps the item, its job, the scrolling and the second caption away. The voice
         // stamp still moves and the live line is still cleared, so that no half sentence stays on
         // display.
         view.paused = true;
         view.partial_system = "말하는 중";
       },
       {},
       [](Snapshot& s, Instant now) {
         s.last_voice_at = now;
         s.live[kSystem] = "";
       },
       [](const Peers& peers, const FakeUiContext&) { EXPECT_EQ(peers.overlay.size(), 1u); }});
  cases.back().events.push_back(message(finished("[시스템] 안녕하세요 여러분 반갑습니다")));

  // --- Error ---
  for (bool paused : {false, true}) {
    // Run both ways because an error must be shown even while paused. It is not speech, so
    // last_voice_at does not move.
    add({"error becomes a notice item",
         [paused](TranscriptView& view) { view.paused = paused; },
         {},
         [](Snapshot& s, Instant) {
           s.items.push_back(
               {"모델을 불러오지 못했습니다", std::nullopt, std::nullopt, true, true});
           s.scrolled_to_bottom = true;
         },
         none_sent});
    cases.back().events.push_back(message(BackendMsg::Error{"모델을 불러오지 못했습니다"}));
  }

  // --- Level and telemetry ---
  struct LevelCase {
    float rms;
    float level;
    float appended;
    bool voice;
  };
  // The level is limited to the range 0 to 1, and the history gets at least 0.06, so 0.05 is shown
  // as 0.05 but recorded as 0.06. Voice needs more than 0.08: exactly 0.08 leaves the stamp alone
  // and 0.09 moves it.
  for (const LevelCase& l :
       {LevelCase{0.05f, 0.05f, 0.06f, false}, LevelCase{1.7f, 1.0f, 1.0f, true},
        LevelCase{-0.5f, 0, 0.06f, false}, LevelCase{0.08f, 0.08f, 0.08f, false},
        LevelCase{0.09f, 0.09f, 0.09f, true}}) {
    add({"level is clamped and recorded",
         nothing,
         {},
         [l](Snapshot& s, Instant now) {
           if (l.voice) s.last_voice_at = now;
           s.level = l.level;
           // The history is already full at the start, so one value leaves at the front for each
           // one added and its length stays the same.
           s.level_history.pop_front();
           s.level_history.push_back(l.appended);
         },
         none_sent});
    cases.back().events.push_back(message(BackendMsg::Level{l.rms}));
  }
  add({"telemetry",
       nothing,
       {},
       [](Snapshot& s, Instant now) {
         // Telemetry acts like a level message and also carries the memory figure. Its 0.5 is
         // above the voice threshold, so the stamp moves too.
         s.last_voice_at = now;
         s.level = 0.5f;
         s.level_history.pop_front();
         s.level_history.push_back(0.5f);
         s.backend_mem_mb = 2048.25f;
       },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Telemetry{0.5f, 2048.25f}));

  // --- Paused: only the memory figure moves ---
  add({"paused partial, level and telemetry",
       [](TranscriptView& view) { view.paused = true; },
       {},
       [](Snapshot& s, Instant) { s.backend_mem_mb = 512; },
       none_sent});
  cases.back().events.push_back(message(partial("[시스템] 안녕하세요")));
  cases.back().events.push_back(message(BackendMsg::Level{0.9f}));
  cases.back().events.push_back(message(BackendMsg::Telemetry{0.9f, 512}));

  // --- Models, downloads, configuration ---
  add({"models replace the list and the choice",
       [](TranscriptView& view) {
         view.model = "korv-omega";
         view.backend_models = {{"old", "Old"}};
       },
       {},
       [](Snapshot& s, Instant) {
         s.backend_models = {{"korv-omega-lite", "Lite"}, {"zor-u6", "U6"}};
         // The choice comes from the message, even though the earlier one was a different model.
         s.model = "zor-u6";
       },
       none_sent});
  cases.back().events.push_back(
      message(BackendMsg::Models{{{"korv-omega-lite", "Lite"}, {"zor-u6", "U6"}}, "zor-u6"}));
  add({"download, download done and config applied change nothing",
       nothing,
       {},
       [](Snapshot&, Instant) {},
       none_sent});
  cases.back().events.push_back(message(BackendMsg::Download{10, 100}));
  cases.back().events.push_back(message(BackendMsg::DownloadDone{"/models/x"}));
  cases.back().events.push_back(message(
      BackendMsg::ConfigApplied{"mic", "ko", std::nullopt, true, std::nullopt, std::nullopt}));

  // --- Interpreter reply ---
  add({"reply opens the reply bar",
       [](TranscriptView& view) { view.whisper_pending = true; },
       {},
       [](Snapshot& s, Instant) {
         s.whisper_pending = false;
         s.whisper_reply = SharedText("Sure, let's meet");
         s.whisper_reply_ms = 812;
         // The reply also activates the input, besides ending the wait and storing the text with
         // its time of 812 ms.
         s.whisper_input_active = true;
       },
       none_sent});
  cases.back().events.push_back(
      message(BackendMsg::WhisperReplyResult{"Sure, let's meet", 812, "casual"}));

  // --- Clip export ---
  add({"exported clip is revealed and reported",
       nothing,
       {},
       [](Snapshot& s, Instant) {
         s.status_log.push_back("쇼츠 클립(.srt) 저장 완료: /home/u/Desktop/zelo_clip_1.srt");
       },
       [](const Peers& peers, const FakeUiContext& ui) {
         EXPECT_TRUE(peers.overlay.empty());
         // The path must reach the context exactly once and unchanged.
         EXPECT_EQ(ui.revealed(), std::vector<std::string>{"/home/u/Desktop/zelo_clip_1.srt"});
       }});
  cases.back().events.push_back(
      message(BackendMsg::ClipExported{"/home/u/Desktop/zelo_clip_1.srt", "srt"}));

  // --- Screen terms ---
  add({"empty screen terms replace the old ones silently",
       [](TranscriptView& view) {
         // Old values are set first so that the row shows a replacement, not just an absence. No
         // status line is expected for an empty list.
         view.glossary.screen_terms = {"old"};
         view.glossary.screen_app = "Old App";
       },
       {},
       [](Snapshot& s, Instant) {
         s.screen_terms.clear();
         s.screen_app.reset();
       },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::DizidAvarTerms{{}, std::nullopt}));
  add({"two screen terms without an app",
       nothing,
       {},
       [](Snapshot& s, Instant) {
         s.screen_terms = {"Kubernetes", "쿠버네티스"};
         // The status text falls back to "Active App", but screen_app stays without a value.
         s.status_log.push_back("Dudad-Idud (Active App): 전문 용어 2개 감지됨");
       },
       none_sent});
  cases.back().events.push_back(
      message(BackendMsg::DizidAvarTerms{{"Kubernetes", "쿠버네티스"}, std::nullopt}));
  add({"screen terms with the app",
       nothing,
       {},
       [](Snapshot& s, Instant) {
         s.screen_terms = {"GPU"};
         s.screen_app = "Keynote";
         s.status_log.push_back("Dudad-Idud (Keynote): 전문 용어 1개 감지됨");
       },
       none_sent});
  cases.back().events.push_back(message(BackendMsg::DizidAvarTerms{{"GPU"}, "Keynote"}));

  // --- End of stream ---
  for (bool paused : {false, true}) {
    // The notice must appear in both states, since a paused view would otherwise hide that its
    // backend has gone.
    add({"end of stream adds the notice",
         [paused](TranscriptView& view) { view.paused = paused; },
         {Event::end_of_stream()},
         [](Snapshot& s, Instant) {
           s.items.push_back({"백엔드가 종료됐습니다 (터미널 로그 확인)", std::nullopt,
                              std::nullopt, true, true});
           s.scrolled_to_bottom = true;
         },
         none_sent});
  }
  return cases;
}

TEST(Apply, EveryMessageKind) {
  for (ApplyCase& c : apply_cases()) {
    SCOPED_TRACE(c.name);
    FakeUiContext ui;
    // Moves the clock well away from its start before a minute is subtracted for the view's own
    // stamps.
    ui.advance(1h);
    // The view's stamps are older than now, so a stamp that should move cannot pass by already
    // having the right value.
    auto view = make_view(TranslateLang::En, ui.now() - 1min);
    Peers peers;
    // Must be in place before the events, as it is what records the captions for the sent check.
    view->glass_stage = std::make_unique<testing::RecordingOverlay>(&peers.overlay);
    c.setup(*view);
    // Taken after setup, so the preparation itself does not count as a change. Because the
    // expected state starts from this copy, anything that expect leaves alone has to stay the
    // same.
    Snapshot expected = snapshot(*view);
    c.expect(expected, ui.now());
    // Events are moved out of the table, which is why the rows are not const and each can be run
    // once.
    for (Event& event : c.events) view->apply(std::move(event), ui);
    EXPECT_EQ(snapshot(*view), expected);
    c.sent(peers, ui);
  }
}

TEST(Apply, LevelHistoryKeepsTheNewest12) {
  FakeUiContext ui;
  auto view = make_view();
  // Thirteen levels from 0.1 to 1.3 go into twelve places. The first is pushed out, leaving 0.2 at
  // the front, and the last is limited to 1.0.
  for (int i = 1; i <= 13; ++i) {
    view->apply(message(BackendMsg::Level{static_cast<float>(i) / 10}), ui);
  }
  ASSERT_EQ(view->level_history.size(), kLevelHistoryLength);
  EXPECT_FLOAT_EQ(view->level_history.front(), 0.2f);
  EXPECT_FLOAT_EQ(view->level_history.back(), 1.0f);
  EXPECT_FLOAT_EQ(view->level, 1.0f);
}

// One limit is shared by the sources: a run for the system line holds back the microphone line
// that follows. The clock is advanced by hand so that both sides of 380 ms can be checked exactly.
TEST(Apply, PartialTranslationIsRateLimited) {
  FakeUiContext ui;
  ui.advance(1h);
  auto view = make_view(TranslateLang::En, ui.now());
  // A stored translation is applied at once without a job. It still counts as a run, so the next
  // partial has to wait.
  view->translation_cache->insert("en", "안녕", "Hi");
  view->apply(message(partial("[시스템] 안녕")), ui);  // 5 s after the start's stamp: runs
  EXPECT_EQ(view->partial_tr_system, "Hi") << "straight from the cache";
  view->apply(message(partial("[마이크] 반가워요")), ui);
  EXPECT_TRUE(view->translator_queue->queued_jobs().empty()) << "within 380 ms of the last run";
  // One millisecond short of the limit is still refused; the next step reaches exactly 380 ms and
  // is allowed.
  ui.advance(379ms);
  view->apply(message(partial("[마이크] 반가워요 정말")), ui);
  EXPECT_TRUE(view->translator_queue->queued_jobs().empty());
  ui.advance(1ms);
  view->apply(message(partial("[마이크] 반가워요 정말로")), ui);
  const std::vector<TranslationJob> jobs = view->translator_queue->queued_jobs();
  // The partials that were refused are not caught up on: the single job holds the newest text.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].text, "반가워요 정말로");
  EXPECT_EQ(jobs[0].source, "마이크");
  // A one-character live line is not worth a job.
  view->partial_mic = SharedText();
  // Well past the limit, so the length of the text is what keeps a second job away.
  ui.advance(1s);
  view->apply(message(partial("[시스템] 네")), ui);
  EXPECT_EQ(view->translator_queue->queued_jobs().size(), 1u);
}

TEST(Apply, ScreenTermsSendSetGlossaryToTheLiveBackend) {
  FakeUiContext ui;
  auto view = make_view();
  view->glossary.custom_terms = {"Zelo"};
  // Without a backend the command is simply not delivered.
  view->apply(message(BackendMsg::DizidAvarTerms{{"GPU"}, std::nullopt}), ui);

  base::SpawnOptions options;
  // cat writes back what it reads, so its output is precisely what the view sent to the backend,
  // in order.
  options.argv = {"/bin/cat"};
  options.pipe_stdin = true;
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(options);
  // Has to stop the test on failure, since the child is taken out of the result on the next line.
  ASSERT_TRUE(child.has_value()) << child.error().describe();
  // The view takes ownership of the process; from here on its commands have somewhere to go.
  view->backend_child.emplace(std::move(*child));
  view->apply(message(BackendMsg::DizidAvarTerms{{"Metal", "커널"}, "Xcode"}), ui);
  // Even an empty list must be sent, because the backend would otherwise keep the terms of the
  // previous screen.
  view->apply(message(BackendMsg::DizidAvarTerms{{}, std::nullopt}), ui);
  // cat ends when its input ends, and the limit of 10 seconds keeps a stuck child from blocking
  // the test.
  base::Result<base::ChildProcess::Output> output =
      view->backend_child->child().read_all_and_wait(10s);
  ASSERT_TRUE(output.has_value()) << output.error().describe();
  // Screen terms come first and the user's own follow. "GPU" does not appear, so the message from
  // before the backend existed was not saved up, and the app name is not part of the command.
  EXPECT_EQ(output->out,
            "{\"cmd\":\"set_glossary\",\"terms\":[\"Metal\",\"커널\",\"Zelo\"]}\n"
            "{\"cmd\":\"set_glossary\",\"terms\":[\"Zelo\"]}\n");
}

TEST(ApplyBackendEvent, OnlyTheCurrentBackendIsHeard) {
  FakeUiContext ui;
  auto view = make_view();
  // Events carry the generation of the backend they came from, so late output of generation 2 can
  // be told apart from the current one.
  view->backend_generation = 3;
  // A backend the application stopped itself: its end shows nothing.
  EXPECT_FALSE(view->apply_backend_event(2, Event::end_of_stream(), ui));
  EXPECT_FALSE(view->apply_backend_event(2, message(BackendMsg::Status{"늦은 상태"}), ui));
  EXPECT_TRUE(view->items.empty());
  // The one entry was there from the start; the late status has not been added.
  EXPECT_EQ(view->status_log.size(), 1u);
  EXPECT_EQ(ui.redraws(), 0);
  // The current backend ended by itself: one notice.
  EXPECT_TRUE(view->apply_backend_event(3, Event::end_of_stream(), ui));
  ASSERT_EQ(view->items.size(), 1u);
  EXPECT_EQ(view->items[0].text, kBackendEndedNotice);
  EXPECT_TRUE(view->items[0].notice);
  EXPECT_EQ(ui.redraws(), 1);
}

}  // namespace
}  // namespace studio

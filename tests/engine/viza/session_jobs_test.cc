// The live session's slow commands as jobs: the clip length kept in range before it reaches the
// exporter, the engine kept alive by a job while a "set_config" drops it, reply drafts with the
// glossary of the moment, and the services' notes and translations on the lines.
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/viza/session_services.h"
#include "tests/engine/viza/session_stream_rig.h"

namespace viza {
namespace {

using namespace viza::testing;  // NOLINT: the rig's helpers read better unqualified

TEST(ClipSeconds, HugeNegativeAndNonFiniteLengthsStayInRange) {
  struct Case {
    double requested;
    int64_t seconds;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The last two rows guard the conversion: the largest int64_t becomes 2^63 as a double, which no
  // int64_t can hold, so the clamp has to come before the cast or the result is undefined.
  const Case cases[] = {
      {1e300, 60},
      {-1e300, 5},
      {inf, 60},
      {-inf, 5},
      {std::nan(""), 30},  // not a number counts as not given
      {-5, 5},
      {0, 5},
      {4.99, 5},
      {5, 5},
      {5.5, 5},
      {30.7, 30},
      {59.99, 59},
      {60, 60},
      {60.01, 60},
      {static_cast<double>(std::numeric_limits<int64_t>::max()), 60},
      {static_cast<double>(std::numeric_limits<int64_t>::min()), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(clampClipSeconds(c.requested), c.seconds);
  }
}

// Follows one command from its JSON text through the session to the scripted exporter and back as
// an event, with a fresh rig for each case so that the recorded exports start empty.
TEST(ClipExport, CommandReachesTheExporterInRangeAndItsAnswerBecomesAnEvent) {
  struct Case {
    std::string seconds;  // JSON text of the "seconds" member, empty for none
    int64_t exported;
    bool succeeds;
  };
  const Case cases[] = {
      {"9223372036854775807", 60, false},
      {"-9223372036854775808", 5, true},
      {"-5", 5, true},
      {"1e300", 30, true},  // out of the integer range: the reader takes it as not given
      {"", 30, false},
      {"12", 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    StreamRig rig("system");
    // Where exportFor stays unset the scripted services answer with a failure, which is how the
    // error path is reached.
    if (c.succeeds) {
      rig.services->exportFor = [](std::shared_ptr<SessionEngine>, const ClipExportRequest& r) {
        return base::Result<ExportedClip>(ExportedClip{"/clips/x." + r.format, r.format});
      };
    }
    // The comma travels with the member, so leaving the length out still gives valid JSON.
    const std::string seconds = c.seconds.empty() ? "" : R"("seconds":)" + c.seconds + ",";
    rig.sendCommand(R"({"cmd":"export_clip",)" + seconds + R"("format":"srt"})");
    // Stopping on either event lets a wrong outcome fail in the checks below at once, instead of
    // idling until the rig's bound of 3000 sleeps.
    const auto seen = rig.run({}, false, [](const auto& s) {
      return hasType(s, "clip_exported") || hasType(s, "error");
    });
    {
      // The job records its request away from the test's thread, so the list is read under the
      // services' lock.
      std::lock_guard<std::mutex> hold(rig.services->lock);
      ASSERT_EQ(rig.services->exports.size(), 1u);
      EXPECT_EQ(rig.services->exports[0].seconds, c.exported);
      EXPECT_EQ(rig.services->exports[0].format, "srt");
    }
    if (c.succeeds) {
      const auto done = ofType(seen, "clip_exported");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0]["path"], "/clips/x.srt");
      EXPECT_EQ(done[0]["format"], "srt");
    } else {
      // Without an exporter in the build the user is told, not left waiting.
      const auto errors = ofType(seen, "error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0]["msg"].get<std::string>().starts_with("클립 내보내기 실패: "));
      // The message must be longer than its fixed prefix, so the user also gets a reason.
      EXPECT_GT(errors[0]["msg"].get<std::string>().size(),
                std::string("클립 내보내기 실패: ").size());
      EXPECT_TRUE(ofType(seen, "clip_exported").empty());
    }
  }
}

// Holds a job inside the engine until the test lets it go.
class Gate {
 public:
  // Marks the entry before waiting, and the wait gives up the lock, so the test can see the job
  // inside and open the gate. The predicate covers a release that came first: the job then passes
  // straight through.
  void enterAndWait() {
    std::unique_lock<std::mutex> hold(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  // Does not block, because the test asks from the session's own idle sleep, and waiting there
  // would stop the session.
  bool entered() {
    std::lock_guard<std::mutex> hold(lock_);
    return entered_;
  }
  // The gate stays open for good, so a second release, such as the one from OpenOnExit, changes
  // nothing.
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Opens the gate on leaving the scope, also when a failed ASSERT returns early, so that no job is
// left blocked.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.release(); }
};

// The order is the point: the job blocks inside the gate, the tier change drops the session's
// engine, both sides are sampled, and then the job is let go and must still finish with its normal
// answer.
TEST(CommandJobs, EngineDroppedBySetConfigStaysAliveForTheJobUsingIt) {
  struct Case {
    const char* command;
    const char* answer;  // the event the job ends with
  };
  const Case cases[] = {
      {R"({"cmd":"zadav_read_now","enable_ocr":true})", "zadav_read_terms"},
      {R"({"cmd":"export_clip","seconds":10})", "clip_exported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Gate gate;
    StreamRig rig("system");
    // Declared after the rig so that it is destroyed first: the gate opens before the session goes
    // down, which would otherwise wait for a job that can't end.
    const OpenOnExit opener{gate};
    // The screen-term job blocks in the engine's glossary setter; the export job in the
    // exporter, which then reads the engine it was handed.
    rig.engineLog->insideGlossary = [&gate] { gate.enterAndWait(); };
    rig.services->exportFor = [&gate](std::shared_ptr<SessionEngine> engine,
                                      const ClipExportRequest&) {
      gate.enterAndWait();
      return base::Result<ExportedClip>(ExportedClip{engine->modelDir() + "/clip.ass", "ass"});
    };
    rig.sendCommand(c.command);
    // A weak reference, so the test itself never keeps the engine alive and spoils the check.
    std::weak_ptr<SessionEngine> engine;
    bool configSent = false;
    bool released = false;
    bool droppedBySession = false;
    bool heldByJob = false;
    const auto seen = rig.run({}, false, [&](const std::vector<SeenEvent>& s) {
      // An empty weak pointer counts as expired, so this tries again at each idle sleep until the
      // session has an engine, and stops once the config is sent.
      if (engine.expired() && !configSent) engine = rig.session->engine();
      // Sent when the job is known to be inside, so the drop falls in the middle of its work.
      if (gate.entered() && !configSent) {
        rig.sendCommand(R"({"cmd":"set_config","model_tier":"apple-ane"})");
        configSent = true;
      }
      // The answer to the config shows that the drop has been carried out. Both facts are read
      // before the release, since afterwards the job may finish and let go of its reference at any
      // time.
      if (configSent && !released && hasType(s, "config_applied")) {
        droppedBySession = rig.session->engine() == nullptr;
        heldByJob = !engine.expired();
        gate.release();
        released = true;
      }
      return released && hasType(s, c.answer);
    });
    EXPECT_TRUE(droppedBySession);
    EXPECT_TRUE(heldByJob);
    const auto answers = ofType(seen, c.answer);
    ASSERT_EQ(answers.size(), 1u);
    if (std::string(c.answer) == "clip_exported") {
      // The folder is the one the rig's store names, read from the engine after the session had
      // dropped it.
      EXPECT_EQ(answers[0]["path"], "/m/full/clip.ass");
    } else {
      EXPECT_EQ(answers[0]["terms"], nlohmann::json::array());
      EXPECT_EQ(answers[0]["app"], "");
      EXPECT_EQ(rig.engineLog->glossaries.size(), 1u);
    }
    rig.session.reset();  // the pool finishes; the last reference goes with the job
    EXPECT_TRUE(engine.expired());
  }
}

// The scripted screen yields 30 terms, s0 to s29. With an engine its cleaning keeps three; without
// one the session keeps the first 25.
TEST(CommandJobs, ScreenTermsAreCleanedByTheEngineOrCutWithoutOneAndBecomeTheGlossary) {
  struct Case {
    const char* command;
    bool withEngine;
    bool enableOCR;
    size_t kept;
  };
  const Case cases[] = {
      {R"({"cmd":"zadav_read_now","enable_ocr":true})", true, true, 3},
      {R"({"cmd":"zadav_read_now"})", false, false, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    StreamRig rig("system");
    std::vector<std::pair<bool, size_t>> asked;  // guarded by rig.services->lock
    // Runs as part of the job, hence the lock around the record of what was asked.
    rig.services->screenFor = [&](bool enableOCR, size_t maxTerms) {
      {
        std::lock_guard<std::mutex> hold(rig.services->lock);
        asked.emplace_back(enableOCR, maxTerms);
      }
      ScreenTerms read{{}, "Editor"};
      for (int i = 0; i < 30; ++i) read.terms.push_back("s" + std::to_string(i));
      return read;
    };
    // Goes out before the read command, so the session has no engine left when the terms arrive.
    if (!c.withEngine) rig.sendCommand(R"({"cmd":"set_config","model_tier":"apple-ane"})");
    rig.sendCommand(c.command);
    const auto seen =
        rig.run({}, false, [](const auto& s) { return hasType(s, "zadav_read_terms"); });
    const auto read = ofType(seen, "zadav_read_terms");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]["app"], "Editor");
    const std::vector<std::string> terms = read[0]["terms"];
    ASSERT_EQ(terms.size(), c.kept);
    EXPECT_EQ(terms.front(), "s0");
    EXPECT_EQ(terms.back(), "s" + std::to_string(c.kept - 1));
    // The terms reported to the user and the glossary kept by the session must be the same list.
    EXPECT_EQ(rig.session->glossaryTerms(), terms);
    std::lock_guard<std::mutex> hold(rig.services->lock);
    // The session asks for 20 terms and the fake ignores that, so the cut to 25 is a limit of its
    // own. A command without "enable_ocr" asks with false.
    EXPECT_EQ(asked, (std::vector<std::pair<bool, size_t>>{{c.enableOCR, 20}}));
  }
}

TEST(CommandJobs, ReplyDraftTakesTheGlossaryAndLocalOnlyOfItsMomentAndEchoesTheRegister) {
  StreamRig rig("system");
  // The empty entry is skipped and does not use up a place: Quenda, Zelo and Korv fill the three,
  // and Extra falls off.
  rig.sendCommand(R"({"cmd":"set_glossary","terms":["Quenda","","Zelo","Korv","Extra"]})");
  // The setting is true unless changed, so the false seen in the request must come from this
  // command.
  rig.sendCommand(R"({"cmd":"set_config","local_only":false})");
  rig.sendCommand(
      R"({"cmd":"whisper_reply","text_ko":"안녕하세요","context":["a","b"],"register":"casual",)"
      R"("target_lang":"ja"})");
  rig.sendCommand(R"({"cmd":"set_glossary","terms":["Later"]})");
  const auto seen =
      rig.run({}, false, [](const auto& s) { return hasType(s, "whisper_reply_result"); });
  const auto results = ofType(seen, "whisper_reply_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["text"], "");  // no drafter in this build
  EXPECT_EQ(results[0]["register"], "casual");
  EXPECT_TRUE(results[0]["ms"].is_number_unsigned());
  std::lock_guard<std::mutex> hold(rig.services->lock);
  ASSERT_EQ(rig.services->replies.size(), 1u);
  const WhisperReplyRequest& asked = rig.services->replies[0];
  EXPECT_EQ(asked.textKo, "안녕하세요");
  EXPECT_EQ(asked.context, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asked.targetLang, "ja");
  EXPECT_FALSE(asked.localOnly);
  // The engine's cleaning kept three terms; the later glossary came after the command.
  EXPECT_EQ(asked.glossary, (std::vector<std::string>{"Quenda", "Zelo", "Korv"}));
}

// Every decode gives the same text, so the partial lines and the finished line alike contain the
// "$5" that the notes look for.
TEST(SessionServicesSeam, NotesAndTranslationsOfTheServicesReachTheLines) {
  StreamRig rig("system", "", {}, "en");
  rig.engineLog->textFor = [](size_t, int) { return std::string("costs $5 today"); };
  rig.services->notesFor = [](const std::string& text) {
    std::vector<MarginaliaNote> notes;
    if (text.find("$5") != std::string::npos) notes.push_back({"$5", "five dollars", "currency"});
    return notes;
  };
  const auto seen = rig.run(script({{8, true}, {3, false}}));
  const auto texts = ofType(seen, "text");
  ASSERT_EQ(texts.size(), 1u);
  const nlohmann::json note = {{"term", "$5"}, {"note", "five dollars"}, {"kind", "currency"}};
  EXPECT_EQ(texts[0]["marginalia"], nlohmann::json::array({note}));
  bool partialWithNote = false;
  for (const nlohmann::json& p : ofType(seen, "partial")) {
    // One partial with the note is enough, because the partial that clears the line has no text to
    // annotate; the null default covers events without the member.
    partialWithNote =
        partialWithNote || p.value("marginalia", nlohmann::json()) == nlohmann::json::array({note});
  }
  EXPECT_TRUE(partialWithNote);
  std::lock_guard<std::mutex> hold(rig.services->lock);
  // Partials and the finished line were offered for translation into the target.
  EXPECT_FALSE(rig.services->translated.empty());
  EXPECT_EQ(rig.services->translated.back(), "costs $5 today");
}

}  // namespace
}  // namespace viza

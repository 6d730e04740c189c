// The live session's passes on a scripted engine and capture: utterance ends, finished lines,
// partial lines, the split, records, and the commands applied at the start of a pass.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/engine/viza/session_stream_rig.h"

namespace viza {
namespace {

namespace fs = std::filesystem;
using namespace viza::testing;  // NOLINT: the rig's helpers read better unqualified

// A block is a quarter of a second, 4000 samples at 16 kHz. Ten speech blocks and two silent ones
// make 3.0 s, so the second silent block already ends the utterance.
TEST(SessionStream, UtteranceEndsAfterTwoSilentBlocksFromThreeSecondsElseThree) {
  struct Case {
    size_t speechBlocks;
    size_t silentToEnd;
  };
  // The length counts the silent blocks too: 2.25 s + 3 x 0.25 reaches 3 s only at the third.
  const Case cases[] = {{4, 3}, {9, 3}, {10, 2}, {12, 2}, {16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.speechBlocks) + " speech blocks");
    StreamRig rig("system");
    rig.engineLog->textFor = [](size_t, int) { return std::string("hello there"); };
    // Four silent blocks are one more than the longest wait, so an end that comes a block late
    // shows up as a wrong index and not as a missing line.
    const auto seen = rig.run(script({{c.speechBlocks, true}, {4, false}}));
    // Indexes count from 0: with 4 speech blocks and 3 silent ones the line appears after block 6.
    EXPECT_EQ(blocksOfTexts(seen), std::vector<size_t>{c.speechBlocks + c.silentToEnd - 1});
    const auto levels = ofType(seen, "level");
    // Silent blocks report a level too, including the one after the utterance has ended.
    EXPECT_EQ(levels.size(), c.speechBlocks + 4);
  }
}

TEST(SessionStream, FinishedLineCarriesWordTimesAndGoesToTheTranscriptFile) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("live2_stream_" + std::to_string(getpid()));
  fs::remove_all(dir);
  // Neither directory exists yet, so the session has to create the parents of the transcript
  // itself.
  const fs::path out = dir / "sub" / "t.txt";
  StreamRig rig("system", out.string());
  rig.engineLog->textFor = [](size_t, int) { return std::string("ab c defgh"); };
  // One speech block and three silent: the utterance runs 0..1000 ms.
  const auto seen = rig.run(script({{1, true}, {3, false}}));
  const auto texts = ofType(seen, "text");
  ASSERT_EQ(texts.size(), 1u);
  const nlohmann::json& text = texts[0];
  EXPECT_EQ(text["speaker"], "System");
  EXPECT_EQ(text["committed_text"], "ab c defgh");
  EXPECT_EQ(text["volatile_text"], "");
  // The time of day varies from run to run, so just its form is checked.
  EXPECT_TRUE(std::regex_match(text["text"].get<std::string>(),
                               std::regex(R"(\[\d\d:\d\d:\d\d\] \[시스템\] ab c defgh)")));
  // Time is shared out by letters: 8 letters over 1000 ms make 125 ms each, so "ab" takes 250, "c"
  // 125 and "defgh" 625. The spaces take no time, and each word starts where the one before it
  // ended.
  const nlohmann::json expectedWords = nlohmann::json::parse(
      R"([{"w":"ab","start_ms":0,"end_ms":250},{"w":"c","start_ms":250,"end_ms":375},)"
      R"({"w":"defgh","start_ms":375,"end_ms":1000}])");
  EXPECT_EQ(text["words"], expectedWords);
  EXPECT_TRUE(text["prosody"].contains("pause_ms"));
  // The clearing partial comes right before the line.
  std::vector<std::string> order;
  for (const SeenEvent& s : seen) {
    if (s.event["type"] == "partial" || s.event["type"] == "text") {
      order.push_back(s.event["type"].get<std::string>() + ":" +
                      s.event["text"].get<std::string>());
    }
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "partial:");
  std::ifstream file(out);
  std::string line;
  // The file holds exactly one line, the same text as the event, time stamp included.
  ASSERT_TRUE(std::getline(file, line));
  EXPECT_EQ(line, text["text"].get<std::string>());
  EXPECT_FALSE(std::getline(file, line));
  // The transcript is private to its owner, mode 0600, whatever the umask of the test run.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto records = rig.session->ringUtterances();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].startMs, 0u);
  EXPECT_EQ(records[0].endMs, 1000u);
  EXPECT_EQ(records[0].speaker, "System");
  fs::remove_all(dir);
}

// The same audio is run twice, fed at the session's pace and as one backlog. Partials are dropped
// while blocks are waiting, but the finished line comes out either way.
TEST(SessionStream, PartialLinesOnlyWhileTheQueueIsCaughtUp) {
  for (const bool allAtOnce : {false, true}) {
    SCOPED_TRACE(allAtOnce ? "all queued at once" : "one block a pass");
    StreamRig rig("system");
    rig.engineLog->textFor = [](size_t n, int) { return "words " + std::to_string(n / 16000); };
    const auto seen = rig.run(script({{12, true}, {3, false}}), allAtOnce);
    size_t shown = 0;
    for (const nlohmann::json& p : ofType(seen, "partial")) {
      // An empty partial merely clears the display and is not counted as shown.
      if (!p["text"].get<std::string>().empty()) {
        ++shown;
        EXPECT_EQ(p["speaker"], "System");
        EXPECT_TRUE(p["text"].get<std::string>().starts_with("[시스템] words "));
      }
    }
    // Caught up, a partial is due at each new second up to 4.8 s: after 1, 2, 3 and 4 s... with
    // the 4 s one (at 5 s of audio accumulated) past the limit.
    if (allAtOnce) {
      EXPECT_EQ(shown, 0u);
    } else {
      EXPECT_GE(shown, 2u);
    }
    EXPECT_EQ(ofType(seen, "text").size(), 1u);
  }
}

// Without a pause an utterance is cut at 6 s. The head becomes a finished line and the tail is
// carried over as the start of the next utterance, so no audio is lost or used twice.
TEST(SessionStream, SixSecondsWithoutAPauseAreSplitAtTheQuietestPoint) {
  struct Case {
    const char* name;
    std::vector<AudioBlock> blocks;
    uint64_t earliestSplitMs;
    uint64_t latestSplitMs;
  };
  // In the second case 14 speech blocks put the quiet one at 3500 to 3750 ms, and the split must
  // fall inside it. Its 14 + 1 + 9 blocks make exactly 6 s.
  const Case cases[] = {
      // The window of a 6 s utterance runs from 2.9 to 5.5 s.
      {"steady tone", script({{28, true}, {3, false}}), 2900, 5500},
      {"one quiet block", script({{14, true}, {1, false}, {9, true}, {3, false}}), 3500, 3750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig("system");
    int calls = 0;
    // Decodes with 128 tokens serve the partial lines and are left out of the count, so the
    // numbers follow the finished lines alone.
    rig.engineLog->textFor = [&calls](size_t, int tokens) {
      return tokens == 128 ? std::string("live") : "line " + std::to_string(++calls) + " here";
    };
    const auto seen = rig.run(c.blocks);
    ASSERT_EQ(ofType(seen, "text").size(), 2u);
    EXPECT_EQ(blocksOfTexts(seen).front(), 23u);  // at 6.0 s
    const auto records = rig.session->ringUtterances();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].startMs, 0u);
    EXPECT_GE(records[0].endMs, c.earliestSplitMs);
    EXPECT_LE(records[0].endMs, c.latestSplitMs);
    // The tail goes on as the next utterance from the split.
    EXPECT_EQ(records[1].startMs, records[0].endMs);
    // Number 1 belongs to the head: with no aligner loaded, the whole utterance is not decoded
    // before the cut.
    EXPECT_EQ(records[0].text, "line 1 here");
  }
}

TEST(SessionStream, RecordsAreKeptSeventySecondsPastTheNewestEnd) {
  // The first line ends at 1750 ms; the second at 1750 + 250 x (gap + 7).
  struct Case {
    size_t gapBlocks;
    size_t recordsLeft;
  };
  // With a gap of 273 the second line ends at 1750 + 250 x 280 = 71750 ms, exactly 70000 after the
  // first, which is still kept. One more block makes 70250 and the first record goes.
  const Case cases[] = {{273, 2}, {274, 1}};  // ends 70000 apart, then 70250
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gapBlocks);
    StreamRig rig("system");
    int calls = 0;
    rig.engineLog->textFor = [&calls](size_t, int) { return "line " + std::to_string(++calls); };
    const auto seen =
        rig.run(script({{4, true}, {3, false}, {c.gapBlocks, false}, {4, true}, {3, false}}));
    const auto records = rig.session->ringUtterances();
    ASSERT_EQ(ofType(seen, "text").size(), 2u);
    ASSERT_EQ(records.size(), c.recordsLeft);
    EXPECT_EQ(records.back().endMs, 1750u + 250u * (c.gapBlocks + 7));
    // One telemetry event a second of session clock (one 15 ms idle sleep per block here).
    const double seconds =
        std::chrono::duration<double>(rig.clock.now().time_since_epoch()).count();
    const auto telemetry = ofType(seen, "telemetry");
    // The bounds allow for one event less than the whole seconds that have passed, since the first
    // second need not start at zero.
    EXPECT_LE(telemetry.size(), static_cast<size_t>(seconds));
    EXPECT_GE(telemetry.size() + 1, static_cast<size_t>(seconds));
    EXPECT_GT(telemetry.front()["mem_mb"].get<double>(), 0.0);
  }
}

// The answer lists the settings in full, also those the command did not name, so a client can take
// its state from it.
TEST(SessionCommands, SetConfigChangesWhatItNamesAndReportsEverything) {
  struct Case {
    const char* command;
    std::vector<int32_t> pidsBefore;
    nlohmann::json applied;  // the keys that must read so afterwards
    int tapStarts;
    size_t engineBuilds;
  };
  // The counts include the first start and build. Naming the pids or the tier already in use
  // restarts nothing; a real change of pids starts the tap again, and "apple-ane" builds no new
  // engine. Languages are normalised: "ja-JP" reads back as Japanese and "EN" as "en".
  const Case cases[] = {
      {R"({"cmd":"set_config","lang":"ja-JP"})",
       {},
       {{"source", "system"},
        {"lang", "Japanese"},
        {"target_lang", "none"},
        {"local_only", true},
        {"model_tier", "korv-omega"},
        {"target_pids", nlohmann::json::array()}},
       1,
       1},
      {R"({"cmd":"set_config","target_pids":[123]})", {123}, {{"target_pids", {123}}}, 1, 1},
      {R"({"cmd":"set_config","target_pids":[]})",
       {123},
       {{"target_pids", nlohmann::json::array()}},
       2,
       1},
      {R"({"cmd":"set_config","model_tier":"korv-omega","target_lang":"EN"})",
       {},
       {{"model_tier", "korv-omega"}, {"target_lang", "en"}},
       1,
       1},
      {R"({"cmd":"set_config","model_tier":"apple-ane","local_only":false})",
       {},
       {{"model_tier", "apple-ane"}, {"local_only", false}},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    StreamRig rig("system", "", c.pidsBefore);
    rig.sendCommand(c.command);
    const auto seen =
        rig.run({}, false, [](const auto& s) { return hasType(s, "config_applied"); });
    const auto applied = ofType(seen, "config_applied");
    ASSERT_EQ(applied.size(), 1u);
    // Checks just the keys the case names; the others in the answer may have any value.
    for (const auto& [key, value] : c.applied.items()) EXPECT_EQ(applied[0][key], value) << key;
    EXPECT_EQ(rig.capture.log->sysStarts, c.tapStarts);
    EXPECT_EQ(rig.engineLog->builtFolders.size(), c.engineBuilds);
  }
}

// Thirty terms go in. The scripted engine keeps three, while without an engine the session cuts
// the list to 25, in both cases from the front.
TEST(SessionCommands, GlossaryIsCutWithoutAnEngineAndCleanedByOne) {
  std::string terms;
  for (int i = 0; i < 30; ++i) terms += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  for (const bool withEngine : {true, false}) {
    SCOPED_TRACE(withEngine ? "engine" : "no engine");
    StreamRig rig("system");
    if (!withEngine) rig.sendCommand(R"({"cmd":"set_config","model_tier":"apple-ane"})");
    rig.sendCommand(R"({"cmd":"set_glossary","terms":[)" + terms + "]}");
    rig.sendCommand(R"({"cmd":"set_config"})");  // its answer marks the glossary as applied
    rig.run({}, false,
            [&](const auto& s) { return hasType(s, "config_applied", withEngine ? 1 : 2); });
    const std::vector<std::string> kept = rig.session->glossaryTerms();
    ASSERT_EQ(kept.size(), withEngine ? 3u : 25u);
    EXPECT_EQ(kept.front(), "t0");
    EXPECT_EQ(kept.back(), withEngine ? "t2" : "t24");
  }
}

// Encodes a 1 kHz tone as 16-bit little-endian samples at 16 kHz in Base64, the form in which
// "continuity_audio" carries its sound.
std::string pcmBase64(size_t samples) {
  std::string bytes;
  for (size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 1000.0 * i / 16000));
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Through uint8_t, since a negative char would otherwise spread its sign over the whole 24-bit
    // group.
    uint32_t chunk = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    // Missing bytes become padding: 1600 samples are 3200 bytes, which leaves two over and ends in
    // one "=", while 9000 samples are 18000 bytes and need none.
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

TEST(SessionCommands, PhoneAudioStreamsAsItsOwnChannelAndItsRestIsFlushedOnDisconnect) {
  struct Case {
    const char* name;
    std::string audio;
    bool connects;
    uint64_t ringSamples;
    std::vector<std::string> texts;
  };
  // 9000 samples are two blocks of 4000 and 1000 waiting; the disconnect adds the rest, so the
  // line is decoded from all 9000. A tenth of a second reaches the ring but is too short for a
  // line. Bytes that can't be decoded, or less than one sample, do not open the channel at all.
  const Case cases[] = {
      {"two blocks and 1000 pending", pcmBase64(9000), true, 9000, {"phone 9000"}},
      {"a tenth of a second", pcmBase64(1600), true, 1600, {}},
      {"not Base64", "@@@@", false, 0, {}},
      {"one byte", "AA==", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig("system");
    rig.engineLog->textFor = [](size_t n, int tokens) {
      // Answers just the decodes with 192 tokens, those of the phone's finished lines, so no other
      // decode can add a line.
      return tokens == 192 ? "phone " + std::to_string(n) : std::string();
    };
    rig.sendCommand(R"({"cmd":"continuity_audio","pcm_b64":")" + c.audio + "\"}");
    rig.sendCommand(R"({"cmd":"continuity_disconnect"})");
    rig.sendCommand(R"({"cmd":"set_config"})");
    const auto seen =
        rig.run({}, false, [](const auto& s) { return hasType(s, "config_applied"); });
    std::vector<std::string> got = statuses(seen);
    // Skips the three statuses of the session's own start; the minimum keeps the range valid if
    // fewer have come.
    std::vector<std::string> phone(got.begin() + std::min<size_t>(got.size(), 3), got.end());
    if (c.connects) {
      EXPECT_EQ(phone, (std::vector<std::string>{"iPhone Continuity 오디오 수신 중",
                                                 "iPhone Continuity 오디오 연결 종료"}));
    } else {
      EXPECT_TRUE(phone.empty());
    }
    std::vector<std::string> texts;
    for (const nlohmann::json& t : ofType(seen, "text")) {
      EXPECT_EQ(t["speaker"], "iPhone");
      EXPECT_TRUE(t["text"].get<std::string>().ends_with("[iPhone] " +
                                                         t["committed_text"].get<std::string>()));
      texts.push_back(t["committed_text"]);
    }
    EXPECT_EQ(texts, c.texts);
    // The ring counts each sample once, so the flush must not write again what had already
    // arrived.
    EXPECT_EQ(rig.session->ringBuffer().totalWritten(), c.ringSamples);
  }
}

TEST(SessionStream, EndedSystemTapIsRestartedTenSecondsLater) {
  StreamRig rig("system");
  bool reported = false;
  double reportedAt = 0;
  double restartedAt = 0;
  const auto seconds = [&] {
    return std::chrono::duration<double>(rig.clock.now().time_since_epoch()).count();
  };
  // There are no blocks to feed, so this runs at every idle sleep: the first call reports the
  // failure, and later ones watch for the second start of the tap.
  const auto seen = rig.run({}, false, [&](const auto&) {
    if (!reported) {
      rig.capture.log->sysQueues.back()->reportError("tap ended");
      reported = true;
      reportedAt = seconds();
    }
    if (rig.capture.log->sysStarts >= 2 && restartedAt == 0) restartedAt = seconds();
    return restartedAt != 0;
  });
  const auto errors = ofType(seen, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["msg"], "tap ended");
  EXPECT_EQ(rig.capture.log->sysStarts, 2);
  // The error is taken in the pass after the report; the restart follows 10 s after that pass.
  EXPECT_GE(restartedAt - reportedAt, 10.0);
  // The margin of 50 ms leaves room for three idle sleeps of 15 ms around the ten seconds.
  EXPECT_LE(restartedAt - reportedAt, 10.05);
}

// The microphone picks up what the speakers play, so the same words soon after a system line count
// as an echo. The age is measured on the session clock: 1120 silent blocks hold 280 s of audio yet
// pass in under 17 s.
TEST(SessionStream, MicrophoneLineRepeatingRecentSystemTextIsDropped) {
  struct Case {
    size_t silentMicBlocks;  // 15 ms of session clock each
    size_t micLines;
  };
  // The system line is finished at block 6 and the microphone's at block 6 + gap + 7.
  const Case cases[] = {{1120, 0}, {1260, 1}};  // 16.9 s later: an echo; 19.0 s: not compared
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silentMicBlocks);
    StreamRig rig("both");
    rig.engineLog->textFor = [](size_t, int) { return std::string("the same words here"); };
    std::vector<AudioBlock> blocks = script({{4, true}, {3, false}});
    rig.toMic.assign(blocks.size(), false);
    // The silent blocks go to the microphone just to let the clock run before it speaks.
    for (const AudioBlock& b : script({{c.silentMicBlocks, false}, {4, true}, {3, false}})) {
      blocks.push_back(b);
      rig.toMic.push_back(true);
    }
    const auto seen = rig.run(blocks);
    std::vector<std::string> speakers;
    for (const nlohmann::json& t : ofType(seen, "text")) speakers.push_back(t["speaker"]);
    std::vector<std::string> expected = {"System"};
    if (c.micLines == 1) expected.push_back("Me");
    EXPECT_EQ(speakers, expected);
  }
}

constexpr const char* kNothingToReplay = "재생 가능한 60초 오디오 구간이 없습니다.";

TEST(SessionCommands, HostileLinesChangeNothingAndEachValidConfigIsAnswered) {
  StreamRig rig("system");
  // Four of the lines are well-formed "set_config" commands and each gets its answer, even when
  // the values in it are refused. Lines that can't be read must not stop the ones after them.
  const char* const lines[] = {
      "not json",
      R"({"cmd":"set_config","source":"../../etc"})",  // an unknown source is not taken
      R"({"cmd":"set_config","lang":7,"target_pids":"x"})",
      R"({"cmd":"set_config","target_pids":[99999999999,-4,12]})",
      R"({"cmd":"replay_range","start_ms":18446744073709551615,"end_ms":18446744073709551615})",
      R"({"cmd":"continuity_audio","pcm_b64":"%%%%"})",
      R"({"cmd":"export_clip","seconds":9223372036854775807,"out_dir":"/"})",
      R"({"cmd":"set_config","lang":"KO "})",
  };
  for (const char* line : lines) rig.sendCommand(line);
  // Waits for the replay's status as well as the four answers, so that neither can be missed by
  // ending early.
  const auto seen = rig.run({}, false, [](const auto& s) {
    return hasType(s, "config_applied", 4) &&
           std::ranges::count(statuses(s), std::string(kNothingToReplay)) == 1;
  });
  const auto applied = ofType(seen, "config_applied");
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[0]["source"], "system");
  // One restart only, for the change of pids.
  EXPECT_EQ(rig.capture.log->sysPids, (std::vector<std::vector<int32_t>>{{}, {12}}));
  EXPECT_EQ(applied[1]["lang"], "English");  // the wrong types count as absent
  EXPECT_EQ(applied[2]["target_pids"], nlohmann::json::array({12}));
  // Case and the space at the end are ignored: "KO " is read as Korean.
  EXPECT_EQ(applied[3]["lang"], "Korean");
  EXPECT_EQ(applied[3]["target_pids"], nlohmann::json::array({12}));
  // The replay of the top of the clock found nothing to play, without wrapping to the start.
  EXPECT_EQ(std::ranges::count(statuses(seen), std::string(kNothingToReplay)), 1);
  EXPECT_TRUE(ofType(seen, "text").empty());
}

}  // namespace
}  // namespace viza

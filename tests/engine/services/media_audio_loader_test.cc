#include "engine/services/media_audio_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/model_folder_fixtures.h"

namespace engine::services {
namespace {

namespace fs = std::filesystem;

// Least significant byte first, whatever the host's byte order: 12 becomes 0C 00 00 00.
std::string le32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
// Going through uint16_t gives negative samples their two's complement bytes: -1 is written FF FF
// and -32768 is written 00 80.
std::string pcm(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) {
    out += char(uint16_t(s) & 0xFF);
    out += char(uint16_t(s) >> 8);
  }
  return out;
}
// The size is passed separately from the body so that a case can declare a wrong one. No padding
// byte is added after an odd body; the caller supplies it.
std::string chunk(const std::string& id, const std::string& body, uint32_t size) {
  return id + le32(size) + body;
}
const std::string kRiff = "RIFF" + le32(0) + "WAVE";
// With the 12 bytes of kRiff, this 24-byte chunk and an 8-byte data header, the audio starts at
// byte 44. The body is filler and the RIFF size is zero, yet samples are expected, so the reader
// must not depend on either.
const std::string kFmt = chunk("fmt ", std::string(16, '\x01'), 16);

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// reader or a script launch needs them.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The divisor 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
std::vector<float> scaled(const std::vector<int16_t>& samples) {
  std::vector<float> out;
  for (int16_t s : samples) out.push_back(float(s) / 32768.0f);
  return out;
}

TEST(ReadWavPCM16, WalksTheChunks) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  const std::string audio = pcm(samples);
  // The audio is 12 bytes, six samples. A declared size of 1000 is cut to those 12, and 13 bytes
  // still give six samples. The three-byte LIST body is followed by one padding byte that the walk
  // has to step over. In the junk case, 12 + 8 + 24 bytes come before the audio, so it begins at
  // byte 44 although no data chunk names it.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<float> expected;
  } cases[] = {
      {"plain", kRiff + kFmt + chunk("data", audio, 12), scaled(samples)},
      {"a LIST chunk of odd size before data",
       kRiff + kFmt + chunk("LIST", "abc", 3) + std::string(1, '\0') + chunk("data", audio, 12),
       scaled(samples)},
      {"a data size beyond the end is cut", kRiff + kFmt + chunk("data", audio, 1000),
       scaled(samples)},
      {"a trailing odd byte is ignored", kRiff + kFmt + chunk("data", audio + "x", 13),
       scaled(samples)},
      // The walk leaves the file: the audio is everything after byte 44.
      {"a walk past the end reads from byte 44",
       kRiff + chunk("junk", std::string(24, '\0'), 0x7FFFFFF0u) + audio, scaled(samples)},
      {"exactly 44 bytes give nothing", kRiff + kFmt + chunk("data", "", 0), {}},
      {"shorter files give nothing", "RIFF", {}},
  };
  test_support::ScratchFolder folder("wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(folder.file("a.wav"), c.bytes);
    auto read = MediaFileTranscriber::readWavPCM16(folder.file("a.wav"));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, c.expected);
  }
  // A file that cannot be opened is an error, unlike a short one, which reads as an empty list.
  auto missing = MediaFileTranscriber::readWavPCM16(folder.file("none.wav"));
  EXPECT_FALSE(missing);
}

// Fake decoder tools: shell scripts that log their arguments and write a chosen output.
class MediaLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept apart from folder_, which holds the input, the scripts and their logs, so that
    // tmpIsEmpty sees only what the loader leaves.
    tmp_ = std::make_unique<test_support::ScratchFolder>("media-tmp");
    oldTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_->path().c_str(), 1);
    input_ = folder_.file("clip.mov");
    writeFile(input_, "not really a movie");
  }
  // The environment belongs to the whole process, so the earlier value is put back for the tests
  // that follow.
  void TearDown() override {
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }
  // A tool that records "$@" (one line each), the mode of its output's folder, and whether the
  // output already existed; then writes `output` (printf format) and exits with `status`.
  std::string tool(const std::string& name, const std::string& output, int status) {
    const std::string path = folder_.file(name);
    // The loop leaves the last argument, the output path, in "last". The existence check must come
    // before the write, or the script would see its own file. The log therefore holds the
    // arguments, perhaps "exists", then the folder's mode. Output is written even when the status
    // is non-zero, so a test can tell whether the loader heeds the status.
    writeFile(path,
              "#!/bin/sh\n"
              "for a in \"$@\"; do last=\"$a\"; echo \"$a\"; done >> '" +
                  folder_.file(name + ".args") +
                  "'\n"
                  "if [ -e \"$last\" ]; then echo exists >> '" +
                  folder_.file(name + ".args") +
                  "'; fi\n"
                  "stat -c %a \"$(dirname \"$last\")\" >> '" +
                  folder_.file(name + ".args") + "'\nprintf '" + output + "' > \"$last\"\nexit " +
                  std::to_string(status) + "\n");
    // A file written through a stream is not executable; the loader can start the script only
    // after this.
    chmod(path.c_str(), 0755);
    return path;
  }
  // A tool that did not run has no log, and the failed open simply yields an empty list; tests use
  // that as the sign that it was not started.
  std::vector<std::string> argsOf(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(folder_.file(name + ".args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool tmpIsEmpty() { return fs::is_empty(tmp_->path()); }

  test_support::ScratchFolder folder_{"media"};
  std::unique_ptr<test_support::ScratchFolder> tmp_;
  std::string oldTmp_;
  std::string input_;
};

// Bytes as a printf format of octal escapes.
std::string printfEscaped(const std::string& bytes) {
  // Each byte becomes a backslash and three octal digits, so 1 is \001 and 255 is \377. The fixed
  // width stops a following digit from joining the escape, and zero bytes, which a shell string
  // cannot carry, get through printf.
  std::string out;
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
  }
  return out;
}

// Samples 1 and 32767.
const std::string kFourBytes = printfEscaped(pcm({1, 32767}));

TEST_F(MediaLoader, FfmpegGetsItsArgumentsAndRawSamplesComeBack) {
  // The afconvert path does not exist, so the loader has to pass over it and go to the ffmpeg
  // list.
  MediaDecoders decoders{folder_.file("absent-afconvert"), {tool("ffmpeg", kFourBytes, 0)}};
  auto samples = MediaFileTranscriber::loadMediaAudio16k(input_, decoders);
  ASSERT_TRUE(samples) << samples.error().describe();
  EXPECT_EQ(*samples, (std::vector<float>{1.0f / 32768, 32767.0f / 32768}));
  auto args = argsOf("ffmpeg");
  // Twelve fixed arguments, the output path and the folder's mode. An "exists" line would make it
  // fifteen, so the count also shows that the output was not there beforehand.
  ASSERT_EQ(args.size(), 14u);
  const std::vector<std::string> expected = {"-nostdin", "-v", "error", "-i",    input_, "-vn",
                                             "-ac",      "1",  "-ar",   "16000", "-f",   "s16le"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12), expected);
  const std::string wav = fs::path(args[12]).filename();
  // The name is 7 + 36 + 4 = 47 characters long, and its 36-character middle part may hold no
  // lower-case letters.
  EXPECT_EQ(wav.size(), std::string("quenda_").size() + 36 + 4) << wav;
  EXPECT_EQ(wav.rfind("quenda_", 0), 0u);
  for (char c : wav.substr(7, 36)) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << wav;
  EXPECT_EQ(args[13], "700") << "the temporary file lies in a private folder";
  EXPECT_TRUE(tmpIsEmpty()) << "the temporary file and its folder are removed";
}

// Follows the fallback order: afconvert first, then the ffmpeg candidates one by one until one
// gives usable output. Success takes both a zero status and enough bytes: a WAV of 44 bytes or raw
// output of 3 bytes is refused, while 4 raw bytes are accepted.
TEST_F(MediaLoader, AfconvertFirstThenEachFfmpegInTurn) {
  const std::string goodWav = printfEscaped(kRiff + kFmt + chunk("data", pcm({1, 32767}), 4));
  const std::string shortWav(44, 'x');
  const struct {
    const char* name;
    std::string afconvertOut;
    int afconvertStatus;
    std::vector<std::pair<std::string, int>> ffmpegs;  // output and status of each
    size_t samples;                                    // 0: the call fails with -2
    std::vector<bool> ffmpegRan;
  } cases[] = {
      {"afconvert's WAV is the result", goodWav, 0, {{kFourBytes, 0}}, 2, {false}},
      {"a failing afconvert moves on", goodWav, 1, {{kFourBytes + kFourBytes, 0}}, 4, {true}},
      {"a 44-byte WAV counts as failed", shortWav, 0, {{kFourBytes, 0}}, 2, {true}},
      {"3 bytes of ffmpeg output fail, the next candidate serves",
       "",
       1,
       {{"abc", 0}, {kFourBytes, 0}},
       2,
       {true, true}},
      {"a non-zero ffmpeg status fails", "", 1, {{kFourBytes, 1}}, 0, {true}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs are appended to, so each round needs tool names of its own, or an earlier case's calls
    // would count in a later one.
    const std::string tag = std::to_string(round++);
    MediaDecoders decoders{tool("afconvert" + tag, c.afconvertOut, c.afconvertStatus), {}};
    for (size_t i = 0; i < c.ffmpegs.size(); ++i) {
      decoders.ffmpeg.push_back(
          tool("ffmpeg" + tag + "_" + std::to_string(i), c.ffmpegs[i].first, c.ffmpegs[i].second));
    }
    auto samples = MediaFileTranscriber::loadMediaAudio16k(input_, decoders);
    if (c.samples == 0) {
      ASSERT_FALSE(samples);
      EXPECT_EQ(samples.error().code, kMediaDecodeFailed);
      EXPECT_EQ(samples.error().message, "오디오 디코딩 실패: clip.mov");
    } else {
      ASSERT_TRUE(samples) << samples.error().describe();
      EXPECT_EQ(samples->size(), c.samples);
    }
    auto af = argsOf("afconvert" + tag);
    // Seven fixed arguments and then the output path; the mode line follows them in the log.
    ASSERT_GE(af.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(af.begin(), af.begin() + 7),
              (std::vector<std::string>{"-f", "WAVE", "-d", "LEI16@16000", "-c", "1", input_}));
    for (size_t i = 0; i < c.ffmpegRan.size(); ++i) {
      auto args = argsOf("ffmpeg" + tag + "_" + std::to_string(i));
      EXPECT_EQ(!args.empty(), c.ffmpegRan[i]) << "ffmpeg candidate " << i;
      // What an earlier tool left behind is removed before the next one runs.
      EXPECT_EQ(std::find(args.begin(), args.end(), "exists"), args.end());
    }
    EXPECT_TRUE(tmpIsEmpty());
  }
}

// Opening a pipe that has no writer can block for good, so the kind of file has to be checked
// before a tool or the loader opens it. Both paths exist, hence the decode code and not the
// not-found one.
TEST_F(MediaLoader, RefusesWhatIsNotARegularFile) {
  MediaDecoders decoders{folder_.file("absent"), {tool("ffmpeg", kFourBytes, 0)}};
  const std::string fifo = folder_.file("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder_.file("dir.wav"));
  for (const std::string& path : {fifo, folder_.file("dir.wav")}) {
    SCOPED_TRACE(path);
    auto samples = MediaFileTranscriber::loadMediaAudio16k(path, decoders);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().domain, "MediaTranscribe");
    EXPECT_EQ(samples.error().code, kMediaDecodeFailed);
  }
  EXPECT_TRUE(argsOf("ffmpeg").empty()) << "no tool may be started on them";
}

TEST_F(MediaLoader, MissingFilesAndNoDecoders) {
  const std::string missing = folder_.file("gone.mp4");
  // No decoders are passed, so the defaults apply; the file is missing, and that must be reported
  // as not found whatever tools the machine has.
  auto absent = MediaFileTranscriber::loadMediaAudio16k(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().domain, "MediaTranscribe");
  EXPECT_EQ(absent.error().code, kMediaNotFound);
  EXPECT_EQ(absent.error().message, "미디어 파일을 찾을 수 없습니다: " + missing);

  const std::string notExecutable = folder_.file("plain-file");
  writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
  // Two ways for a candidate to be unusable: the path does not exist, or the file lacks execute
  // permission because it was written without the chmod in tool. The message names just the file,
  // whereas the not-found message above carries the whole path.
  MediaDecoders none{folder_.file("absent"), {folder_.file("absent2"), notExecutable}};
  auto failed = MediaFileTranscriber::loadMediaAudio16k(input_, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, kMediaDecodeFailed);
  EXPECT_EQ(failed.error().message, "오디오 디코딩 실패: clip.mov");
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(MediaLoader, HomeAndLinksAreResolved) {
  const std::string home = folder_.file("home");
  fs::create_directory(home);
  fs::create_symlink(input_, home + "/link.mov");
  const char* oldHome = getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  MediaDecoders decoders{folder_.file("absent"), {tool("ffmpeg", kFourBytes, 0)}};
  auto samples = MediaFileTranscriber::loadMediaAudio16k("~/link.mov", decoders);
  auto missing = MediaFileTranscriber::loadMediaAudio16k("~/nothing.mov", decoders);
  // Restored before the first assertion, since a fatal one would return and leave HOME changed for
  // later tests.
  setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(samples) << samples.error().describe();
  auto args = argsOf("ffmpeg");
  ASSERT_GE(args.size(), 5u);
  // Index 4 is the input path, after -nostdin, -v, error and -i.
  EXPECT_EQ(args[4], fs::canonical(input_).string()) << "the link's target is decoded";
  ASSERT_FALSE(missing);
  // The message shows the path with the tilde already expanded.
  EXPECT_EQ(missing.error().message, "미디어 파일을 찾을 수 없습니다: " + home + "/nothing.mov");
}

}  // namespace
}  // namespace engine::services

/*
 * Runs the model folder download against local servers and checks both what was requested and what
 * ended up on disk. A test writes a folder and manifest under root_, starts either a plain server
 * or one that injects faults, and calls the downloader, which writes under models_. The server's
 * request list shows which files and byte ranges were asked for, and the event log shows the
 * progress sent. The rule behind most tests is that the completion marker appears only after a
 * whole, verified download, so a failed run can be repeated and fetches what is missing.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "engine/model/download_segments.h"
#include "engine/model/model_downloader.h"
#include "engine/model/registry_errors.h"
#include "tests/engine/model/model_download_fixture.h"
#include "tests/support/http_servers.h"
#include "tests/support/model_folder_fixtures.h"

namespace {

using namespace download_fixture;
using engine::RegistryError;
using test_support::FaultHttpServer;
using test_support::NginxServer;

constexpr const char* kModel = "fa-tiny";

// Collects the events a download sends, from any thread.
class EventLog {
 public:
  // The returned callback captures this log by pointer, so the log has to outlive the download
  // that uses it.
  engine::ModelRegistry::EventSink sink() {
    return [this](const nlohmann::json& event) {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    };
  }
  // Returns a copy made under the lock, so a test can walk the events without holding it.
  std::vector<nlohmann::json> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<nlohmann::json> events_;
};

// Both scratch folders are members, so each test starts with nothing served and nothing
// downloaded. Tests that loop over cases clear the folders themselves.
class ModelDownload : public ::testing::Test {
 protected:
  std::string folderPath() const {
    return (fs::path(models_.path()) / *engine::ModelRegistry::folderName(kModel)).string();
  }

  engine::DownloadSettings settingsFor(const std::string& baseUrl) const {
    engine::DownloadSettings settings;
    settings.modelsDir = models_.path();
    settings.baseUrl = baseUrl;
    // Short limits, so that a server which stops answering fails the test within seconds.
    settings.manifestTimeout = std::chrono::seconds(5);
    settings.fileTimeout = std::chrono::seconds(5);
    return settings;
  }

  NginxServer nginx() {
    auto server = NginxServer::start(root_.path());
    if (!server) {
      ADD_FAILURE() << server.error().describe();
      // There is no server to return at this point, so the process stops after the failure has
      // been recorded.
      std::abort();
    }
    return std::move(*server);
  }

  // Each fault is written as "<path>=<kind>" and applies to that path. failNth instead picks one
  // request by its place, counted from 1, and 0 turns that off.
  FaultHttpServer faulty(std::vector<std::string> faults, int failNth = 0) {
    auto server = FaultHttpServer::start({root_.path(), std::move(faults), failNth});
    if (!server) {
      ADD_FAILURE() << server.error().describe();
      std::abort();
    }
    return std::move(*server);
  }

  base::Result<std::string> download(const std::string& baseUrl, EventLog& log) {
    return engine::downloadModelFolder(kModel, log.sink(), settingsFor(baseUrl));
  }

  // Every served file is in the folder with the same bytes.
  void expectSameAsServed(const std::vector<ServedFile>& files) {
    for (const ServedFile& file : files) {
      const fs::path local = fs::path(folderPath()) / file.name;
      // The fatal check leaves only this helper, not the calling test; it keeps a missing file
      // from being read and compared.
      ASSERT_TRUE(fs::exists(local)) << file.name;
      EXPECT_TRUE(readFile(local) == file.bytes) << file.name;
      // A leftover .part file would mean that the temporary copy was never moved to its final
      // name.
      EXPECT_FALSE(fs::exists(local.string() + ".part")) << file.name;
    }
  }

  bool markerWritten() const { return fs::exists(fs::path(folderPath()) / ".quenda-complete"); }

  test_support::ScratchFolder root_{"served"};
  test_support::ScratchFolder models_{"models"};
};

// The folder of the issue: small and nested files, a file one byte under the range threshold,
// one exactly at it, an empty one, and the two files that mark a folder complete.
std::vector<ServedFile> typicalFolder() {
  // Different seeds give files different contents, so mixed-up files would show. The weights are
  // served already aligned because the alignment after a download would otherwise change their
  // bytes and break the comparison with what was served.
  return {
      {"omega_config.json", R"({"bits":4})"},
      {"vocab.json", randomBytes(3000, 1)},
      {"sub/dir/tokens bin", randomBytes(100000, 2)},
      {"big_exact.bin", randomBytes(16 * kMiB, 3)},
      {"big_minus.bin", randomBytes(16 * kMiB - 1, 4)},
      {"empty.txt", ""},
      {"model.safetensors", safetensors(kSafetensorsPage, /*aligned=*/true, 5)},
  };
}

// Matches the total a download reports when the manifest has no total_bytes.
int64_t totalOf(const std::vector<ServedFile>& files) {
  int64_t total = 0;
  for (const ServedFile& file : files) total += static_cast<int64_t>(file.bytes.size());
  return total;
}

std::vector<test_support::ServedRequest> requestsFor(
    const std::vector<test_support::ServedRequest>& all, const std::string& name) {
  std::vector<test_support::ServedRequest> some;
  for (const auto& request : all) {
    // The path is compared in decoded form, so names with spaces can be looked up as they are; the
    // encoded form is in rawUri.
    if (request.path == servedPath(kModel, name)) some.push_back(request);
  }
  return some;
}

TEST_F(ModelDownload, FolderArrivesByteIdenticalWithRangesOnlyForLargeFiles) {
  const std::vector<ServedFile> files = typicalFolder();
  serveFolder(root_.path(), kModel, files);  // no total_bytes: the sum of the sizes
  NginxServer server = nginx();
  EventLog log;
  auto folder = download(server.baseUrl(), log);
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(*folder, folderPath());
  expectSameAsServed(files);
  EXPECT_EQ(readFile(fs::path(folderPath()) / ".quenda-complete"),
            *engine::ModelRegistry::folderName(kModel));

  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The manifest has to come first because the list of files and their sizes is taken from it.
  EXPECT_EQ(requests.front().path, servedPath(kModel, "manifest.json"));
  // Exactly 16 MiB: eight 2 MiB segments, one request each.
  auto exact = requestsFor(requests, "big_exact.bin");
  std::set<std::string> ranges;
  for (const auto& request : exact) {
    EXPECT_EQ(request.status, 206);
    ranges.insert(request.range);
  }
  std::set<std::string> expected;
  // The expected ranges are built from the same cutting function. 16 MiB in 8 parts starts with
  // bytes=0-2097151, both ends inclusive.
  for (const auto& segment : engine::cutSegments(16 * kMiB, 8)) {
    expected.insert("bytes=" + std::to_string(segment.first) + "-" + std::to_string(segment.last));
  }
  // The count is checked apart from the set, since a set would hide a range that was requested
  // twice.
  EXPECT_EQ(exact.size(), 8u);
  EXPECT_EQ(ranges, expected);
  // One byte less: a single plain request.
  auto minus = requestsFor(requests, "big_minus.bin");
  ASSERT_EQ(minus.size(), 1u);
  // An empty range means the request carried no Range header.
  EXPECT_EQ(minus[0].range, "");
  // The name with a space went out encoded.
  auto spaced = requestsFor(requests, "sub/dir/tokens bin");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_NE(spaced[0].rawUri.find("tokens%20bin"), std::string::npos);

  const auto events = log.events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event["type"], "download");
    EXPECT_EQ(event["total"], totalOf(files));
    EXPECT_LE(event["got"].get<int64_t>(), totalOf(files));
  }
  // The last event must reach the full total even though events in between may have been held
  // back.
  EXPECT_EQ(events.back()["got"], totalOf(files));
}

TEST_F(ModelDownload, LargeFilesGoInRequestsOfAtMostFourMiBAndRewriteOldPartialFiles) {
  // Segments of 4 MiB + 3 bytes (two requests each), the last one 4 MiB - 1 (one request).
  const int64_t size = 32 * kMiB + 20;
  const std::vector<ServedFile> files = {{"weights.bin", randomBytes(size, 81)}};
  serveFolder(root_.path(), kModel, files);
  // An earlier run's partial file: it is truncated and written anew, never resumed.
  writeFile(fs::path(folderPath()) / "weights.bin.part", std::string(size, '\xff'));
  NginxServer server = nginx();
  EventLog log;
  auto folder = download(server.baseUrl(), log);
  ASSERT_TRUE(folder) << folder.error().describe();
  expectSameAsServed(files);

  std::vector<net::ByteRange> asked;
  for (const auto& request : requestsFor(server.requests(), "weights.bin")) {
    int64_t first = 0;
    int64_t last = 0;
    ASSERT_EQ(std::sscanf(request.range.c_str(), "bytes=%ld-%ld", &first, &last), 2)
        << request.range;
    // Both ends of a range are inclusive, hence the + 1.
    EXPECT_LE(last - first + 1, engine::kMaxRangeBytes) << request.range;
    asked.push_back({first, last});
  }
  // Seven segments just over the limit take two requests each and the last takes one: 7 * 2 + 1 =
  // 15.
  EXPECT_EQ(asked.size(), 15u);
  // Segments may be fetched side by side, so the order in which requests reach the server says
  // nothing and they are sorted by start.
  std::sort(asked.begin(), asked.end(),
            [](const net::ByteRange& a, const net::ByteRange& b) { return a.first < b.first; });
  // Each range must begin right after the one before it, and the last must end at the file size.
  // This rules out gaps and overlaps alike.
  int64_t next = 0;
  for (const net::ByteRange& range : asked) {
    EXPECT_EQ(range.first, next);
    next = range.last + 1;
  }
  EXPECT_EQ(next, size);
}

TEST_F(ModelDownload, CompleteFolderIsReturnedWithoutAnyRequest) {
  serveFolder(root_.path(), kModel, {{"a.bin", "abc"}});
  NginxServer server = nginx();
  // Two ways for a folder to count as complete: the marker alone, or the weights together with the
  // config.
  const std::vector<std::set<std::string>> completeSets = {
      {".quenda-complete"}, {"model.safetensors", "omega_config.json"}};
  for (const auto& present : completeSets) {
    fs::remove_all(folderPath());
    // The files are empty, so the check can rest only on their presence.
    for (const std::string& name : present) writeFile(fs::path(folderPath()) / name, "");
    EventLog log;
    auto folder = download(server.baseUrl(), log);
    ASSERT_TRUE(folder) << folder.error().describe();
    EXPECT_EQ(*folder, folderPath());
    EXPECT_TRUE(log.events().empty());
    // The server is shared by both rounds, so this also covers the round before.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(fs::path(folderPath()) / "a.bin"));
  }
}

TEST_F(ModelDownload, RerunAfterADroppedConnectionFetchesOnlyWhatIsMissing) {
  const std::vector<ServedFile> files = typicalFolder();
  serveFolder(root_.path(), kModel, files, totalOf(files));
  {
    // The first run meets a server that drops the connection on one file; the block ends that
    // server before the second run starts.
    FaultHttpServer broken = faulty({servedPath(kModel, "big_minus.bin") + "=drop"});
    EventLog log;
    auto failed = download(broken.baseUrl(), log);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, "HttpClient");
    EXPECT_FALSE(markerWritten());
    EXPECT_FALSE(engine::ModelRegistry::modelIsComplete(folderPath()));
    // The completion files are fetched last, so neither is in place yet.
    EXPECT_FALSE(fs::exists(fs::path(folderPath()) / "omega_config.json"));
    EXPECT_FALSE(fs::exists(fs::path(folderPath()) / "model.safetensors"));
  }
  // What survived the failed run is read from the disk, and the expected requests are worked out
  // from it. Only the two files checked below are assumed to be present or absent.
  std::set<std::string> inPlace;
  for (const ServedFile& file : files) {
    if (fs::exists(fs::path(folderPath()) / file.name)) inPlace.insert(file.name);
  }
  EXPECT_TRUE(inPlace.count("big_exact.bin"));
  EXPECT_FALSE(inPlace.count("big_minus.bin"));

  NginxServer server = nginx();
  EventLog log;
  auto folder = download(server.baseUrl(), log);
  ASSERT_TRUE(folder) << folder.error().describe();
  expectSameAsServed(files);
  std::set<std::string> fetched;
  for (const auto& request : server.requests()) fetched.insert(request.path);
  // The manifest is requested again on every run that has work left.
  std::set<std::string> expected = {servedPath(kModel, "manifest.json")};
  for (const ServedFile& file : files) {
    // Files of size 0 never count as present (the manifest cannot vouch for them by size).
    if (!inPlace.count(file.name) || file.bytes.empty())
      expected.insert(servedPath(kModel, file.name));
  }
  EXPECT_EQ(fetched, expected);
  // Files already in place count towards progress, so the total is reached although only some
  // bytes were fetched.
  EXPECT_EQ(log.events().back()["got"], totalOf(files));
}

TEST_F(ModelDownload, BrokenAnswersNeverLeaveAHoleMarkedComplete) {
  struct Case {
    // With a file name, the fault applies to that file. With an empty name, failNth chooses the
    // request that gets the HTTP error.
    std::string file;
    std::string fault;
    int failNth;
    std::string domain;
    int code;
  };
  const std::string big = "big_exact.bin";
  const std::string small = "vocab.json";
  // The same fault leads to different errors by file size, because large files go through range
  // requests. A 200 with only part of the body is kRangeNotWhole for the large file but
  // kSizeMismatch for the small one.
  const Case cases[] = {
      {big, "empty206", 0, "ModelRegistry", static_cast<int>(RegistryError::kEmptyRange)},
      {big, "partial200", 0, "ModelRegistry", static_cast<int>(RegistryError::kRangeNotWhole)},
      {big, "nobody200", 0, "ModelRegistry", static_cast<int>(RegistryError::kEmptyRange)},
      {big, "short206", 0, "HttpClient", static_cast<int>(net::HttpError::kTransport)},
      {big, "truncate", 0, "HttpClient", static_cast<int>(net::HttpError::kTransport)},
      {small, "nobody200", 0, "ModelRegistry", static_cast<int>(RegistryError::kEmptyFile)},
      {small, "partial200", 0, "ModelRegistry", static_cast<int>(RegistryError::kSizeMismatch)},
      {small, "truncate", 0, "HttpClient", static_cast<int>(net::HttpError::kTransport)},
      {"", "", 1, "ModelRegistry", 500},  // the manifest: "HTTP 500"
      {"", "", 2, "ModelRegistry", 500},  // the first file: "HTTP 500"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.fault + " " + std::to_string(c.failNth));
    fs::remove_all(folderPath());
    // last.bin stands after the faulty files, so its absence shows that the download stopped at
    // the failure.
    const std::vector<ServedFile> files = {
        {small, randomBytes(5000, 11)}, {big, randomBytes(16 * kMiB, 12)}, {"last.bin", "z"}};
    serveFolder(root_.path(), kModel, files);
    std::vector<std::string> faults;
    if (!c.fault.empty()) faults.push_back(servedPath(kModel, c.file) + "=" + c.fault);
    FaultHttpServer server = faulty(faults, c.failNth);
    EventLog log;
    auto result = download(server.baseUrl(), log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, c.domain) << result.error().describe();
    EXPECT_EQ(result.error().code, c.code) << result.error().describe();
    EXPECT_FALSE(markerWritten());
    EXPECT_FALSE(fs::exists(fs::path(folderPath()) / "last.bin"));
    // The cases that fail by request number name no file, so there is no single path to look for.
    if (!c.file.empty()) {
      EXPECT_FALSE(fs::exists(fs::path(folderPath()) / c.file));
    }
  }
  EXPECT_EQ(engine::httpStatusError(500).message, "HTTP 500");
}

TEST_F(ModelDownload, WholeFileAnswerToRangeRequestsIsUsed) {
  // Large enough for range requests, while the server answers them with status 200 and the whole
  // file. The result must be one correct copy, not several bodies joined together.
  const std::vector<ServedFile> files = {{"big_exact.bin", randomBytes(16 * kMiB + 5, 21)}};
  serveFolder(root_.path(), kModel, files);
  FaultHttpServer server = faulty({servedPath(kModel, "big_exact.bin") + "=whole200"});
  EventLog log;
  auto folder = download(server.baseUrl(), log);
  ASSERT_TRUE(folder) << folder.error().describe();
  expectSameAsServed(files);
}

TEST_F(ModelDownload, SizesAndDigestsFromTheManifestAreChecked) {
  const std::string smallBytes = randomBytes(4000, 31);
  const std::string bigBytes = randomBytes(16 * kMiB + 100, 32);
  struct Case {
    std::vector<ServedFile> files;
    int code;  // 0: success
  };
  // Has the length and digits of a SHA-256 digest, so it fails in the comparison and not for its
  // form.
  const std::string bad(64, '0');
  // The small file really has 4000 bytes, so 3999 and 4001 test a manifest size one too low and
  // one too high. The last case lists no size, which leaves nothing to compare and must succeed.
  const Case cases[] = {
      {{{"s.bin", smallBytes, true, std::nullopt, net::sha256Hex(smallBytes)},
        {"b.bin", bigBytes, true, std::nullopt, net::sha256Hex(bigBytes)}},
       0},
      {{{"s.bin", smallBytes, true, std::nullopt, bad}},
       static_cast<int>(RegistryError::kChecksum)},
      {{{"b.bin", bigBytes, true, std::nullopt, bad}}, static_cast<int>(RegistryError::kChecksum)},
      {{{"s.bin", smallBytes, true, 3999}}, static_cast<int>(RegistryError::kSizeMismatch)},
      {{{"s.bin", smallBytes, true, 4001}}, static_cast<int>(RegistryError::kSizeMismatch)},
      // The manifest's size past the real end: the server's Content-Range total differs.
      {{{"b.bin", bigBytes, true, 16 * kMiB + 200}},
       static_cast<int>(RegistryError::kSizeMismatch)},
      {{{"s.bin", smallBytes, /*listSize=*/false}}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Both sides are cleared, because a file left from the previous case could be served again or
    // be taken as already downloaded.
    fs::remove_all(root_.path());
    fs::remove_all(folderPath());
    serveFolder(root_.path(), kModel, cases[i].files);
    NginxServer server = nginx();
    EventLog log;
    auto result = download(server.baseUrl(), log);
    if (cases[i].code == 0) {
      ASSERT_TRUE(result) << result.error().describe();
      expectSameAsServed(cases[i].files);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, cases[i].code) << result.error().describe();
      EXPECT_FALSE(markerWritten());
      EXPECT_FALSE(fs::exists(fs::path(folderPath()) / cases[i].files[0].name));
    }
  }
}

TEST_F(ModelDownload, FileOnDiskWithTheRightSizeButWrongDigestIsFetchedAgain) {
  const std::string bytes = randomBytes(2000, 41);
  serveFolder(root_.path(), kModel, {{"s.bin", bytes, true, std::nullopt, net::sha256Hex(bytes)}});
  // The same 2000 bytes in length but other content, so a check by size alone would keep this
  // file.
  writeFile(fs::path(folderPath()) / "s.bin", std::string(2000, 'x'));
  NginxServer server = nginx();
  EventLog log;
  ASSERT_TRUE(download(server.baseUrl(), log));
  EXPECT_EQ(readFile(fs::path(folderPath()) / "s.bin"), bytes);
  EXPECT_EQ(requestsFor(server.requests(), "s.bin").size(), 1u);
}

TEST_F(ModelDownload, UnsafeManifestNamesStopBeforeAnyFileIsWritten) {
  // Covers climbing out at the start and in the middle of a path, an absolute path, a backslash as
  // separator, and the marker's own name, which would make an unfinished folder look complete.
  const std::string names[] = {"../../evil", "/tmp/evil-abs", "a/../../evil", "..\\evil",
                               ".quenda-complete"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(folderPath());
    // The good file is listed ahead of the bad name, so a check made file by file would already
    // have stored it.
    serveFolder(root_.path(), kModel, {{"ok.bin", "fine"}}, std::nullopt,
                {nlohmann::json{{"name", name}, {"size", 4}}});
    NginxServer server = nginx();
    EventLog log;
    auto result = download(server.baseUrl(), log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, static_cast<int>(RegistryError::kBadFileName));
    EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
    EXPECT_FALSE(fs::exists(fs::path(folderPath()) / "ok.bin"));
    // Seen from the model folder, "../../evil" leads beside the models folder, while
    // "a/../../evil" leads to the models folder itself, which the next check covers.
    EXPECT_FALSE(fs::exists(fs::path(models_.path()).parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(fs::path(models_.path()) / "evil"));
    EXPECT_FALSE(markerWritten());
  }
}

TEST_F(ModelDownload, SecondDownloadOfTheSameFolderIsRefusedWhileOneRuns) {
  serveFolder(root_.path(), kModel, {{"a.bin", "abc"}});
  fs::create_directories(folderPath());
  const std::string lockPath = folderPath() + "/.quenda-download.lock";
  const int fd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // flock ties the lock to this open descriptor, so the downloader's own open of the same file
  // conflicts with it even inside one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  NginxServer server = nginx();
  EventLog log;
  auto busy = download(server.baseUrl(), log);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, static_cast<int>(RegistryError::kFolderBusy));
  // The lock is taken before the manifest is requested, so a refused run causes no traffic.
  EXPECT_TRUE(server.requests().empty());
  ::close(fd);  // the other run ends
  // The lock file is still on disk, but closing the descriptor released the lock. Only a held lock
  // blocks a download, not the file's existence.
  auto folder = download(server.baseUrl(), log);
  ASSERT_TRUE(folder) << folder.error().describe();
}

TEST_F(ModelDownload, SettingsAndIdsAreCheckedFirst) {
  EventLog log;
  auto unknown = engine::downloadModelFolder("nope", log.sink(), settingsFor("https://x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "모르는 모델: nope");
  auto noServer = download("", log);
  ASSERT_FALSE(noServer);
  EXPECT_EQ(noServer.error().code, static_cast<int>(RegistryError::kNoServer));
  // Refused are plain http to a remote host, a scheme other than http or https, and a base with a
  // query, to which file paths could not simply be appended.
  for (const char* base : {"http://example.com", "ftp://127.0.0.1", "https://h/p?q=1"}) {
    auto refused = download(base, log);
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().code, static_cast<int>(RegistryError::kBadServer)) << base;
  }
  EXPECT_TRUE(log.events().empty());
  // A call refused at this stage must not even create the model folder.
  EXPECT_FALSE(fs::exists(folderPath()));
}

TEST_F(ModelDownload, ProgressIsRateLimitedExceptForSkippedFilesAndTheEnd) {
  const std::vector<ServedFile> files = {{"a.bin", randomBytes(10, 51)},
                                         {"b.bin", randomBytes(20, 52)},
                                         {"c.bin", randomBytes(30, 53)},
                                         {"d.bin", randomBytes(40, 54)}};
  // The manifest's total of 1000 is far from the real sum of 100, which shows that events carry
  // the manifest's figure when there is one.
  serveFolder(root_.path(), kModel, files, 1000);
  writeFile(fs::path(folderPath()) / "c.bin", files[2].bytes);  // already there
  NginxServer server = nginx();
  base::ManualClock frozen;  // never advances: only the first chance is taken
  // Built by hand because the download helper offers no way to pass a clock.
  engine::DownloadSettings settings = settingsFor(server.baseUrl());
  settings.clock = &frozen;
  EventLog log;
  ASSERT_TRUE(engine::downloadModelFolder(kModel, log.sink(), settings));
  // With the clock standing still, a.bin reports 10 and b.bin is held back. The skipped c.bin
  // reports 10 + 20 + 30 = 60, d.bin is held back, and the end reports 100.
  std::vector<int64_t> got;
  for (const auto& event : log.events()) {
    EXPECT_EQ(event["total"], 1000);
    got.push_back(event["got"]);
  }
  // a.bin (first chance), c.bin skipped (at once), the final event.
  EXPECT_EQ(got, (std::vector<int64_t>{10, 60, 100}));
}

TEST_F(ModelDownload, UnalignedWeightsAreAlignedAfterTheDownload) {
  const std::string weights = safetensors(1000, /*aligned=*/false, 61);
  serveFolder(root_.path(), kModel, {{"model.safetensors", weights}, {"omega_config.json", "{}"}});
  NginxServer server = nginx();
  EventLog log;
  ASSERT_TRUE(download(server.baseUrl(), log));
  const std::string local = readFile(fs::path(folderPath()) / "model.safetensors");
  ASSERT_GE(local.size(), 8u);
  uint64_t headerLength = 0;
  // The header length is stored in 8 bytes, lowest first. The cast to uint8_t comes first because
  // a negative char would otherwise spread its sign into the higher bytes.
  for (int i = 0; i < 8; ++i) headerLength |= uint64_t(uint8_t(local[i])) << (8 * i);
  // The tensor data starts after the 8 length bytes and the header, and that offset must be a
  // multiple of 16384.
  EXPECT_EQ((8 + headerLength) % kSafetensorsPage, 0u);
  // Alignment may change the header but not the data, which is the last 1000 bytes of the served
  // file.
  EXPECT_EQ(local.substr(8 + headerLength, 1000), weights.substr(weights.size() - 1000));
  EXPECT_TRUE(markerWritten());
}

}  // namespace

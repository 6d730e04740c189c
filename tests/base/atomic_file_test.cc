/*
 * Checks write_file_atomic, read_file and make_dirs on real files, in a temporary folder made for
 * each test and removed after it. Outcomes are mostly judged from outside the code under test,
 * with stat, a plain ifstream and a directory listing. Comparing the whole listing with the
 * expected names is how a leftover temporary is noticed. Failures come from real conditions: a
 * symlink loop, a missing folder, a file-size limit set in a forked child, and threads competing
 * for one path.
 */
#include "base/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "atomic-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so pattern must be a writable string
    // and holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::set<std::string> names_in(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy every byte, whitespace included. A file that cannot be opened
    // gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
    // result compares directly with a literal such as 0640.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(AtomicFile, NewFileGetsTheRequestedModeExactly) {
  // A umask of 077 would turn 0644 into 0600 if it were applied to the result. 0444 gives even the
  // owner no write permission, yet the contents must still get in.
  for (mode_t mode : {0600, 0640, 0644, 0700, 0444}) {
    const std::string path = at("new-" + std::to_string(mode));
    ASSERT_TRUE(write_file_atomic(path, "data", {.new_file_mode = mode}));
    EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
    EXPECT_EQ(contents_of(path), "data");
  }
}

TEST_F(AtomicFile, ReplacesContentsAndKeepsTheOldMode) {
  const std::string path = at("settings");
  ASSERT_TRUE(write_file_atomic(path, "first version, longer", {.new_file_mode = 0640}));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The file already exists with 0640, so the 0600 asked for here must be ignored: new_file_mode
  // counts only when there is no old file.
  ASSERT_TRUE(write_file_atomic(path, "second", {.new_file_mode = 0600}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(contents_of(path), "second");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new inode number shows that another file took over the name, so a reader that has the old
  // file open keeps the old contents.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place instead of replaced";
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"settings"}));
}

TEST_F(AtomicFile, ContentsSurviveExactlyAtEverySize) {
  // The sizes include empty, both sides of 4096, one byte over 64 KiB, and 3 MiB, where a single
  // write or read call may not be enough.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{65537}, size_t{3} << 20}) {
    std::string data(size, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values, NUL and newline included,
    // before it repeats: 7, 138, 13 and so on.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    const std::string path = at("blob");
    ASSERT_TRUE(write_file_atomic(path, data)) << size;
    auto read = read_file(path);
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, data) << size;
  }
}

TEST_F(AtomicFile, WritesThroughSymlinksAndLeavesThemLinks) {
  fs::create_directory(at("real"));
  struct Case {
    std::string link;
    std::string link_target;  // as stored in the link
    std::string file;         // the file that must receive the contents
  };
  // Relative targets resolve from the folder of the link. The chain case goes through the link
  // named relative and ends at real/b, so it overwrites what the second case wrote.
  const std::vector<Case> cases = {
      {"absolute", at("real/a"), at("real/a")},
      {"relative", "real/b", at("real/b")},
      {"dangling", "real/not-yet", at("real/not-yet")},
      {"chain", "relative", at("real/b")},
  };
  write_file_atomic(at("real/a"), "old a", {.new_file_mode = 0600});
  write_file_atomic(at("real/b"), "old b", {.new_file_mode = 0640});
  for (const Case& c : cases) {
    fs::create_symlink(c.link_target, at(c.link));
  }
  for (const Case& c : cases) {
    // real/not-yet does not exist before its turn, so it must get the requested 0600. real/b must
    // stay 0640 although 0600 is requested.
    const mode_t mode_before = fs::exists(c.file) ? mode_of(c.file) : 0600;
    auto written = write_file_atomic(at(c.link), "via " + c.link, {.new_file_mode = 0600});
    ASSERT_TRUE(written) << c.link << ": " << written.error().describe();
    EXPECT_TRUE(fs::is_symlink(at(c.link))) << c.link;
    EXPECT_EQ(fs::read_symlink(at(c.link)).string(), c.link_target) << c.link;
    EXPECT_EQ(contents_of(c.file), "via " + c.link) << c.link;
    EXPECT_EQ(mode_of(c.file), mode_before) << c.link;
  }
  // Looks beside the targets, where a temporary made for a write through a link could be left.
  EXPECT_EQ(names_in(at("real")), (std::set<std::string>{"a", "b", "not-yet"}));
}

TEST_F(AtomicFile, NamesUpToTheFileSystemLimitWork) {
  // 255 bytes is the usual Linux limit for one name. A temporary named by adding a suffix to the
  // full name would exceed it and fail.
  for (size_t length : {size_t{1}, size_t{200}, size_t{244}, size_t{255}}) {
    const std::string name(length, 'n');
    auto written = write_file_atomic(at(name), "long");
    ASSERT_TRUE(written) << length << ": " << written.error().describe();
    EXPECT_EQ(contents_of(at(name)), "long");
    fs::remove(at(name));
  }
  EXPECT_FALSE(write_file_atomic(at(std::string(256, 'n')), "too long"));
  // Holds only because the loop removes each file it made; what remains to be seen is a leftover
  // from the refused 256-byte name.
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(AtomicFile, ASymlinkLoopIsAnError) {
  fs::create_symlink("loop-b", at("loop-a"));
  fs::create_symlink("loop-a", at("loop-b"));
  EXPECT_FALSE(write_file_atomic(at("loop-a"), "x"));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"loop-a", "loop-b"}));
}

TEST_F(AtomicFile, AMissingFolderIsNotFound) {
  auto written = write_file_atomic(at("no/such/folder/file"), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, kNotFound) << written.error().describe();
  // The folder is a prefix of the full path, so a message naming either one passes.
  EXPECT_NE(written.error().message.find(at("no/such/folder")), std::string::npos);
}

TEST_F(AtomicFile, RefusesToReplaceSomethingThatIsNotAFile) {
  fs::create_directory(at("folder"));
  EXPECT_FALSE(write_file_atomic(at("folder"), "x"));
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"folder"}));
}

TEST_F(AtomicFile, AFullDiskLeavesTheOldFileAndNoTemporary) {
  const std::string path = at("precious");
  const std::string old_contents = "the old, intact contents";
  ASSERT_TRUE(write_file_atomic(path, old_contents, {.new_file_mode = 0640}));
  // A forked child gets a file-size limit below the new contents: writes past it fail with
  // EFBIG (SIGXFSZ ignored), as they would on a full disk.
  constexpr rlim_t kLimit = 4096;
  // The limit is set in a child because lowering it here would also restrict the tests that
  // follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never runs TearDown, which would delete the folder the
  // parent still checks. Exit status 0 means the write failed as expected.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Writes 4 * 4096 = 16384 bytes, so the limit is hit partway through the data.
    auto written = write_file_atomic(path, std::string(kLimit * 4, 'n'));
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  EXPECT_EQ(contents_of(path), old_contents);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"precious"})) << "a temporary was left";
}

TEST_F(AtomicFile, ConcurrentWritersNeverMixTheirContents) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  const std::string path = at("contended");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Length and letter both identify the writer: writer 2 writes 10002 times 'c'. A mixture of
      // two writers can match no single expected string.
      const std::string mine(10000 + w, static_cast<char>('a' + w));
      for (int round = 0; round < kRounds; ++round) ASSERT_TRUE(write_file_atomic(path, mine));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string final_contents = contents_of(path);
  ASSERT_FALSE(final_contents.empty());
  // The first byte tells who wrote last: 'c' - 'a' = 2, so exactly 10002 times 'c' must follow.
  const int w = final_contents[0] - 'a';
  EXPECT_EQ(final_contents, std::string(10000 + w, static_cast<char>('a' + w)));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"contended"}));
}

TEST_F(AtomicFile, ReadFileHonoursItsCapAtTheBoundary) {
  constexpr size_t kCap = 100;
  // Tries 98 to 102 bytes. The cap is inclusive: 100 is read whole, while 101 is an error and not
  // a shortened result.
  for (size_t size = kCap - 2; size <= kCap + 2; ++size) {
    const std::string path = at("sized");
    ASSERT_TRUE(write_file_atomic(path, std::string(size, 'z')));
    auto read = read_file(path, kCap);
    EXPECT_EQ(read.has_value(), size <= kCap) << size;
    if (read) {
      EXPECT_EQ(read->size(), size);
    }
  }
}

TEST_F(AtomicFile, ReadFileErrors) {
  auto missing = read_file(at("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kNotFound);
  EXPECT_NE(missing.error().message.find(at("absent")), std::string::npos);
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, kOsFailure);
  // Files that report size 0 but have contents are read to their end.
  auto proc = read_file("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST_F(AtomicFile, MakeDirsCreatesEveryMissingLevel) {
  // The repeated path checks that existing folders are accepted. The last one passes through
  // a/b/c, made earlier, and ends up creating a/b/d.
  const std::vector<std::string> paths = {
      at("one"), at("a/b/c"), at("a/b/c"), at("x//y///z/"), at("a/b/c/../d"),
  };
  for (const std::string& path : paths) {
    auto made = make_dirs(path, 0700);
    ASSERT_TRUE(made) << path << ": " << made.error().describe();
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  // a/b was only a step on the way to a/b/c, so this shows that intermediate levels get the mode
  // too.
  EXPECT_EQ(mode_of(at("a/b")), 0700u);
  EXPECT_TRUE(fs::is_directory(at("a/b/d")));

  ASSERT_TRUE(write_file_atomic(at("file"), "x"));
  auto blocked = make_dirs(at("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find(at("file")), std::string::npos);
  // An existing path is accepted only when it is a folder; here the last component is a regular
  // file.
  EXPECT_FALSE(make_dirs(at("file")));
  EXPECT_FALSE(make_dirs(""));
}

}  // namespace
}  // namespace base

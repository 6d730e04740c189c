/*
 * Tries up to three desktop tools in turn until one shows a file, and can do so on a background
 * queue. A reveal checks the path, builds the command lines from its encoded URI and its folder,
 * and runs them one by one, collecting why each failed. The class only wraps this in queued jobs
 * that read its stored options, so those jobs must end before the object goes away.
 */
#include "platform/desktop/file_manager_reveal.h"

#include <filesystem>

#include "base/child_process.h"
#include "base/log.h"

namespace platform::desktop {
namespace {

constexpr std::string_view kDomain = "desktop";
constexpr int kBadPath = -1;
constexpr int kNoToolWorked = -2;

constexpr std::string_view kFileManagerService = "org.freedesktop.FileManager1";
constexpr std::string_view kFileManagerObject = "/org/freedesktop/FileManager1";
constexpr std::string_view kShowItemsMethod = "org.freedesktop.FileManager1.ShowItems";

// Compares ASCII ranges directly, so the locale has no say and bytes from 0x80 up are always
// encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "/home/a/b.txt" gives "/home/a" and "/b.txt" gives "/". The fallback covers a path without any
// slash, whose parent is empty.
std::string folder_of(std::string_view path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string("/") : folder.string();
}

}  // namespace

std::string file_uri_for_path(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char raw : absolute_path) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHex. As unsigned it becomes "%C3".
    const auto c = static_cast<unsigned char>(raw);
    if (is_unreserved(c) || c == '/') {
      uri.push_back(raw);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::vector<std::vector<std::string>> reveal_commands(std::string_view absolute_path) {
  const std::string uri = file_uri_for_path(absolute_path);
  return {
      // The argument is a GVariant array text; the encoded URI cannot leave its quotes.
      {"gdbus", "call", "--session", "--dest", std::string(kFileManagerService), "--object-path",
       std::string(kFileManagerObject), "--method", std::string(kShowItemsMethod),
       "['" + uri + "']", ""},
      // dbus-send splits array items at commas; the encoded URI holds none.
      {"dbus-send", "--session", "--print-reply", "--dest=" + std::string(kFileManagerService),
       std::string(kFileManagerObject), std::string(kShowItemsMethod), "array:string:" + uri,
       "string:"},
      {"xdg-open", folder_of(absolute_path)},
  };
}

base::Result<std::string> reveal_in_file_manager(std::string_view path,
                                                 const RevealOptions& options) {
  if (path.empty() || path.front() != '/') {
    return base::fail(std::string(kDomain), kBadPath, "not an absolute path: " + std::string(path));
  }
  // The length 3 is spelled out because a view built from the bare literal would end at its
  // leading NUL and search for nothing.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::fail(std::string(kDomain), kBadPath, "path holds a NUL byte or line break");
  }
  std::string attempts;
  for (std::vector<std::string>& argv : reveal_commands(path)) {
    // Copied before argv is moved into the spawn options, since the name is still needed for the
    // result and the failure text.
    const std::string program = argv.front();
    base::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    if (!options.search_path.empty()) spawn.env["PATH"] = options.search_path;
    spawn.pipe_stdout = true;
    spawn.pipe_stderr = true;
    base::Result<base::ChildProcess::Output> run = base::run_process(spawn, options.time_limit);
    std::string outcome;
    // A tool that could not be run counts like one that failed: its reason is noted and the next
    // command gets its turn.
    if (!run) {
      outcome = run.error().message;
    } else if (run->status.success()) {
      return program;
    } else if (run->status.exited) {
      outcome = "exit status " + std::to_string(run->status.code);
    } else {
      outcome = "signal " + std::to_string(run->status.signal);
    }
    if (!attempts.empty()) attempts += "; ";
    attempts += program + ": " + outcome;
  }
  return base::fail(std::string(kDomain), kNoToolWorked,
                    "no file manager could show the file (" + attempts + ")");
}

FileManagerRevealer::FileManagerRevealer(RevealOptions options)
    : options_(std::move(options)), queue_("file-reveal") {}

// Queued jobs capture this and read options_, so the wait has to finish before the members are
// destroyed.
FileManagerRevealer::~FileManagerRevealer() {
  queue_.shutdown();
  queue_.wait_idle();
}

void FileManagerRevealer::reveal(std::string path) {
  queue_.submit([this, path = std::move(path)] {
    base::Result<std::string> shown = reveal_in_file_manager(path, options_);
    if (!shown) base::log_line("reveal: ", shown.error().describe());
  });
}

void FileManagerRevealer::wait_idle() {
  queue_.wait_idle();
}

}  // namespace platform::desktop

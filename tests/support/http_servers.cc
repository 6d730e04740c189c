/*
 * Runs two kinds of child server for tests, waits until each one can answer, and turns their
 * request logs back into records. start() makes a temporary folder, spawns the child and learns
 * its port; the destructor kills and reaps the child, then removes the folder. nginx is given a
 * port picked beforehand and is probed by connecting, while the Python server reports its own port
 * on its first output line. Both logs hold one JSON object per line and share one parser. Moving a
 * server empties the source, so one object owns each folder and child.
 */
#include "tests/support/http_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace test_support {
namespace {

constexpr const char* kDomain = "HttpServers";
constexpr int kFailed = -1;
constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kLogQuietTime = std::chrono::milliseconds(250);
constexpr auto kLogSettleLimit = std::chrono::seconds(3);
constexpr int kStartAttempts = 5;  // a free port can be taken between probe and bind
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNginx = "/usr/sbin/nginx";

base::Error failure(std::string message) {
  return base::Error{kDomain, kFailed, std::move(message)};
}

base::Result<std::string> makeFolder(const std::string& label) {
  std::string pattern = std::string("/tmp/lc-") + label + "-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so afterwards pattern holds
  // the real name: label "nginx" could give /tmp/lc-nginx-a1B2c3.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(failure(std::string("cannot make a folder: ") + std::strerror(errno)));
  }
  return pattern;
}

void removeFolder(const std::string& folder) {
  // A moved-from server has an empty folder name and reaches this from its destructor.
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Binds with port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed again before the return, so the port is only likely to be free
// when the caller uses it. Returns 0 when any step fails.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A completed connect shows that something listens on the port; no request is sent.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the order of the file. A missing file gives an empty list, because the first getline
// fails. pathKey names the field that holds the decoded path: "uri" for nginx, "path" for the
// Python server.
std::vector<ServedRequest> readJsonLog(const std::string& path, const char* pathKey) {
  std::vector<ServedRequest> requests;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that does not parse becomes a discarded value, which is not an
    // object, so a half-written last line is skipped.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    ServedRequest request;
    request.path = entry.value(pathKey, "");
    request.rawUri = entry.value("request_uri", "");
    // value() covers a missing key but throws on a key of another type, so the type is checked
    // here and a null range leaves the field empty.
    if (entry.contains("range") && entry["range"].is_string()) request.range = entry["range"];
    request.status = entry.value("status", 0);
    requests.push_back(std::move(request));
  }
  return requests;
}

// Reads the child's first output line ("PORT <n>") within the limit.
base::Result<int> readPortLine(base::ChildProcess& child) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // The line may arrive in pieces, such as "PORT 80" and then "81\n", so reads are appended until
  // a newline shows up. Each poll gets only the time left, so the pieces together stay within one
  // limit.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(failure("no port line in time"));
    pollfd ready{child.stdout_fd(), POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the deadline decides.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof(buffer));
    // Zero is end of file: the child closed its output, usually by exiting.
    if (got <= 0) return std::unexpected(failure("the server ended before it printed its port"));
    line.append(buffer, static_cast<size_t>(got));
  }
  int port = 0;
  if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
    return std::unexpected(failure("unexpected first line: " + line));
  }
  return port;
}

}  // namespace

base::Result<NginxServer> NginxServer::start(const std::string& root) {
  if (::access(kNginx, X_OK) != 0) {
    return std::unexpected(failure("nginx is not installed (Debian package nginx-light)"));
  }
  base::Result<std::string> folder = makeFolder("nginx");
  if (!folder) return std::unexpected(folder.error());
  NginxServer server;
  // Set before anything else can fail, so that an early return lets the destructor of server
  // remove the folder.
  server.folder_ = *folder;
  const std::string& dir = server.folder_;
  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each attempt picks a new port and overwrites the configuration with it.
    server.port_ = freePort();
    {
      std::ofstream conf(dir + "/nginx.conf");
      // As root nginx would hand requests to an unprivileged user that cannot read the
      // tests' owner-only scratch folders.
      if (::geteuid() == 0) conf << "user root;\n";
      // Without daemon and master mode nginx stays one process, the direct child, so kill and wait
      // reach it. Every path lies in this server's own folder, so parallel servers share no files.
      // escape=json keeps quotes in a URI or Range header from breaking the log line; $status is
      // unquoted and so parses as a number.
      conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  log_format ranges escape=json '{\"uri\":\"$uri\",\"request_uri\":\"$request_uri\","
              "\"range\":\"$http_range\",\"status\":$status,\"bytes\":$body_bytes_sent}';\n"
           << "  access_log " << dir << "/access.log ranges;\n"
           << "  client_body_temp_path " << dir << "/body;\n"
           << "  proxy_temp_path " << dir << "/proxy;\n"
           << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
           << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
           << "  scgi_temp_path " << dir << "/scgi;\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << server.port_ << ";\n"
           << "    root " << root << ";\n"
           << "    location / { }\n"
           << "  }\n"
           << "}\n";
    }
    base::SpawnOptions spawn;
    // -e names the error log on the command line, so messages from before the configuration is
    // read land there too.
    spawn.argv = {kNginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    spawn.pipe_stdout = false;
    base::Result<base::ChildProcess> child = base::ChildProcess::spawn(spawn);
    if (!child) return std::unexpected(child.error());
    // The limit applies to each attempt, so five attempts that all hang take about 50 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Tested before the connect, so that an nginx that has exited is not taken for ready when
      // another process answers on the port.
      if (child->try_wait()) break;  // ended: the port was probably taken
      if (accepts(server.port_)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (ready) {
      server.process_.emplace(std::move(*child));
      return server;
    }
    child->kill();
    child->wait();
    // Read after wait(), when the child can write no more to it.
    lastError = readText(dir + "/error.log");
  }
  // dir refers to server.folder_, so the removal must come before the clear; the clear then leaves
  // the destructor nothing to remove.
  removeFolder(dir);
  server.folder_.clear();
  return std::unexpected(failure("nginx did not start: " + lastError));
}

// A moved-from optional still holds a value, so a plain move would leave the source's destructor a
// child to kill. Exchanging with nullopt and an empty name makes that destructor do nothing.
NginxServer::NginxServer(NginxServer&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      port_(other.port_),
      process_(std::exchange(other.process_, std::nullopt)) {}

NginxServer::~NginxServer() {
  if (process_) {
    // A single nginx process can miss SIGTERM (it arrives between its flag check and its
    // wait for events, then it sleeps on); it has no children and logs each request as it
    // ends, so SIGKILL loses nothing.
    process_->kill();
    process_->wait();
  }
  // Removed after wait(), so the server cannot create files while its folder is being deleted.
  removeFolder(folder_);
}

std::string NginxServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ServedRequest> NginxServer::requests() const {
  // nginx logs a request after its answer went out, so a client can be done before the line
  // is written: wait until the log has not grown for a while.
  const std::string path = folder_ + "/access.log";
  // Each growth restarts the quiet time, and this limit ends the wait when requests keep coming.
  // With a last line written 100 ms after the call, the result comes after about 350 ms; with no
  // growth, after about 250 ms.
  const auto deadline = std::chrono::steady_clock::now() + kLogSettleLimit;
  std::error_code ignored;
  uintmax_t size = std::filesystem::file_size(path, ignored);
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - quietSince < kLogQuietTime) {
    std::this_thread::sleep_for(kPollStep);
    const uintmax_t now = std::filesystem::file_size(path, ignored);
    if (now != size) {
      size = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }
  return readJsonLog(path, "uri");
}

void NginxServer::clearLog() const {
  // nginx keeps the log open in append mode, so truncating it in place is safe.
  std::filesystem::resize_file(folder_ + "/access.log", 0);
}

base::Result<FaultHttpServer> FaultHttpServer::start(const Options& options) {
  base::Result<std::string> folder = makeFolder("faultsrv");
  if (!folder) return std::unexpected(folder.error());
  FaultHttpServer server;
  server.folder_ = *folder;
  // pipe_stdout keeps its default here, because readPortLine reads the port from that pipe.
  base::SpawnOptions spawn;
  spawn.argv = {kPython,  std::string(LC_SOURCE_DIR) + "/tests/support/fault_http_server.py",
                "--root", options.root,
                "--log",  server.folder_ + "/requests.log"};
  for (const std::string& fault : options.faults) {
    spawn.argv.push_back("--fault");
    spawn.argv.push_back(fault);
  }
  // Zero or a negative number adds no option.
  if (options.failNth > 0) {
    spawn.argv.push_back("--fail-nth");
    spawn.argv.push_back(std::to_string(options.failNth));
  }
  base::Result<base::ChildProcess> child = base::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  // The script reports the port itself, so there is no probing and no retry as for nginx.
  base::Result<int> port = readPortLine(*child);
  if (!port) return std::unexpected(port.error());
  server.port_ = *port;
  server.process_.emplace(std::move(*child));
  return server;
}

// The source is emptied for the same reason as in NginxServer: its destructor must not end the
// child or delete the folder.
FaultHttpServer::FaultHttpServer(FaultHttpServer&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      port_(other.port_),
      process_(std::exchange(other.process_, std::nullopt)) {}

FaultHttpServer::~FaultHttpServer() {
  if (process_) {
    process_->kill();
    process_->wait();
  }
  removeFolder(folder_);
}

std::string FaultHttpServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Returns what the log holds at the moment of the call, without the settling wait of NginxServer.
std::vector<ServedRequest> FaultHttpServer::requests() const {
  return readJsonLog(folder_ + "/requests.log", "path");
}

}  // namespace test_support

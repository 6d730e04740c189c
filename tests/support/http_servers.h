// HTTP servers for download tests, each on 127.0.0.1 at a free port, serving the files of a
// folder the test fills, and stopped (with their own folder removed) on destruction:
// - NginxServer: nginx with a configuration of its own; its access log records every
//   request's URI, Range header, status and body size.
// - FaultHttpServer: fault_http_server.py (beside this file), a Python standard-library
//   server that misbehaves on request (see the script's --help for the fault kinds).
// Thread rule: one test thread; requests may come from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace test_support {

// One request as a server's log recorded it.
struct ServedRequest {
  std::string path;    // decoded path
  std::string rawUri;  // as sent (nginx only)
  std::string range;   // the Range header, "" when none
  int status = 0;      // 0: the connection was dropped without an answer
};

class NginxServer {
 public:
  // Serves `root`. Fails with the reason (nginx missing, refused to start, no answer).
  static base::Result<NginxServer> start(const std::string& root);
  NginxServer(NginxServer&& other) noexcept;
  ~NginxServer();

  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }
  // Requests logged so far, oldest first.
  std::vector<ServedRequest> requests() const;
  // Forgets the requests logged so far.
  void clearLog() const;

 private:
  NginxServer() = default;
  std::string folder_;
  int port_ = 0;
  std::optional<base::ChildProcess> process_;
};

class FaultHttpServer {
 public:
  struct Options {
    std::string root;
    std::vector<std::string> faults;  // "PATH=KIND[:COUNT]" or "PATH=redirect=URL"
    int failNth = 0;                  // 500 to the n-th request; 0: none
  };
  static base::Result<FaultHttpServer> start(const Options& options);
  FaultHttpServer(FaultHttpServer&& other) noexcept;
  ~FaultHttpServer();

  std::string baseUrl() const;
  std::vector<ServedRequest> requests() const;

 private:
  FaultHttpServer() = default;
  std::string folder_;
  int port_ = 0;
  std::optional<base::ChildProcess> process_;
};

}  // namespace test_support

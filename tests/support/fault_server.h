#pragma once
// tests/tools/fault_server.py for the lifetime of one object: a real HTTP/1.1 server on
// 127.0.0.1 that serves a folder and produces, per path, the faults a real server will not
// produce on demand (status codes, redirects, reset, truncated or stalled bodies, delays).
// The rule keys and fields are described at the top of fault_server.py.
//
//   FaultServer server(dir.path(), R"({"/VERSION.XML": {"status": 500}})");
//   client->Get(server.Url("/VERSION.XML"), sink);
//   EXPECT_EQ(server.Connections(), 1);
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norv::test {

class FaultServer {
 public:
  // Serves `root`; `rules_json` is the text of the rules object (empty: no rules). Returns
  // once the server listens; throws std::runtime_error when it does not start.
  explicit FaultServer(const std::string& root, const std::string& rules_json = "");
  // Kills the server, whatever it is doing (a stalled answer included).
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which should start with "/").
  std::string Url(const std::string& path = "/") const;

  // Request targets in arrival order, exactly as the client sent them ("/a%20b.txt").
  std::vector<std::string> Requests() const;
  // TCP connections accepted so far.
  int Connections() const;

 private:
  std::vector<std::string> LogLines() const;
  void Stop();

  TempDir files_;  // rules and log
  int pid_ = -1;
  int stdin_fd_ = -1;  // its closing ends the server should this process die first
  int port_ = 0;
};

}  // namespace norv::test

#pragma once
// A real nginx on 127.0.0.1 for the lifetime of one object, serving one folder (a release
// root) as a plain HTTP server would: static files, sendfile, keep-alive connections.
//
//   NginxServer server(release_root);
//   Run(exe, {"-getver", "/URL", server.Url()});
//
// Everything nginx writes (its configuration, pid file, logs, temporary folders) lives in a
// folder of its own; nothing of the system's nginx set-up is read or touched.
#include <string>

#include "support/test_support.h"

namespace norv::test {

struct NginxOptions {
  // HTTPS with this certificate chain and key (PEM files) instead of plain HTTP.
  std::string certificate, key;
  bool http2 = false;  // offered over HTTPS (ALPN)
  // Each access log line ends with the number of the connection that carried the request.
  bool log_connections = false;
  // Each access log line ends with the bytes sent for the request, headers included (after
  // the connection's number when both are set).
  bool log_bytes_sent = false;
  // More directives for the server block ("gzip on; gzip_types *;").
  std::string directives;
};

class NginxServer {
 public:
  // Serves `root`. Returns once the port accepts connections; throws std::runtime_error
  // (with nginx's error log) when nginx does not start.
  explicit NginxServer(const std::string& root, const NginxOptions& options = {});
  // Stops nginx (SIGQUIT, then SIGTERM and SIGKILL should it linger) and waits for it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https:// with a certificate) followed by `path` (which
  // should start with "/").
  std::string Url(const std::string& path = "/") const;
  // The access log so far: one line per request, "<status> <request line>" (and
  // " <connection>" with log_connections, " <bytes sent>" with log_bytes_sent).
  std::string AccessLog() const;

 private:
  bool Start(const std::string& root, int port);  // false when the port was taken meanwhile
  void Stop();
  std::string ErrorLog() const;

  NginxOptions options_;
  TempDir prefix_;
  int pid_ = -1;
  int port_ = 0;
};

// Path of the nginx executable ("" when none is installed).
std::string NginxExecutable();

}  // namespace norv::test

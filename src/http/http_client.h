#pragma once
// The HTTP client as the update client sees it: GET one address into a sink. libcurl on
// POSIX (http_client_curl.cpp), WinHTTP on Windows (http_client_winhttp.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace norv::http {

// A connection or transfer failure, with a readable message ("Could not connect to
// server: Connection refused", ...).
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives the body as it arrives. An exception thrown here aborts the transfer and
// reaches the caller of Get unchanged.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const char* data, size_t size) = 0;
};

// received bytes so far; total from Content-Length, or -1 when unknown.
using ProgressFn = std::function<void(int64_t received, int64_t total)>;

struct HttpOptions {
  // Connect time-out, and the time without a single byte after which a transfer is
  // abandoned. Environment variables UPDATENORV_CONNECT_TIMEOUT and
  // UPDATENORV_STALL_TIMEOUT (seconds) override them, for tests.
  int connect_timeout_seconds = 60;
  int stall_timeout_seconds = 60;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET `url`: the body goes to `sink`, the result is the final status code (after at most
  // 5 redirects; never from HTTPS down to HTTP). Connections are reused between calls on
  // the same client. Throws HttpError on connection or transfer failures.
  virtual int Get(const std::string& url, Sink& sink, const ProgressFn& progress = {}) = 0;
};

// Certificate verification on; proxies from the system (POSIX: the usual environment
// variables).
std::unique_ptr<HttpClient> CreateHttpClient(const HttpOptions& options = {});

}  // namespace norv::http

#pragma once
// The HTTP client as the update client sees it: GET one address into a sink.
//
// http_client.cpp holds every rule of the client (addresses, redirects, time-outs, limits,
// error texts); the per-system files do single requests only: libcurl on POSIX
// (http_client_curl.cpp), WinHTTP on Windows (http_client_winhttp.cpp).
//
// Addresses. Get takes absolute http:// and https:// addresses. Bytes that a URL may not
// hold as they are (controls, blanks, '"', '<', '>', '\', '^', '`', '{', '|', '}', and
// every byte from 0x7F up, so UTF-8 names too) are percent-encoded by the client; an
// existing "%XX" escape is sent unchanged, a '%' that starts none is encoded as "%25".
// A fragment ("#...") is never sent. Anything else (no scheme, another scheme, no host,
// user names in the address) fails with HttpErrorKind::kBadUrl before any connection.
//
// Threads and responsiveness. Get may run on any thread; one client serves one thread at
// a time. The sink and the progress callback run on the thread of Get. During a request
// the progress callback is called whenever body bytes arrive and otherwise at least about
// every 250 ms, also while connecting or waiting for an answer, so a caller can keep a
// window alive or cancel. An exception thrown by the sink or the progress callback ends the
// request within a second (the connection is dropped) and reaches the caller of Get
// unchanged; the client stays usable.
//
// Time-outs and limits. Connecting has its own time-out; once the request is sent, a
// response that goes silent (no header line, no body byte) for the stall time-out is
// given up on. A transfer slower than the low-speed rule (fewer than low_speed_bytes per
// second averaged over low_speed_seconds) ends with kTooSlow, so a drip-feeding server
// cannot hold the client. Size limits, the low-speed rule and progress count the decoded
// body bytes: compressed bodies are asked for and decoded by the client.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace norv::http {

// Why a request failed, for callers that act on the reason.
enum class HttpErrorKind {
  kConnect,    // no connection could be made (refused, name not found, unreachable)
  kTimeout,    // connecting, an answer or the whole request took too long
  kTls,        // the server's certificate or the secure connection was not accepted
  kBroken,     // the connection broke off (reset, closed early, fewer bytes than announced)
  kTooLarge,   // the body went past the request's limit
  kTooSlow,    // the transfer was slower than the low-speed rule
  kRedirect,   // too many redirects, or one to a refused address (HTTPS -> HTTP, ftp:, file:)
  kBadUrl,     // the address is no absolute http(s) URL
  kCancelled,  // the request was cancelled by the system
  kBadRange,   // a part of the body was asked for and the server sent another part (206)
  kOther,
};

// A connection or transfer failure. The message is in Russian and names the address and the
// reason in plain words; the library's or the system's own text is the detail, for the run
// log:
//   message "Не удалось получить http://host/VERSION.XML: сервер отказал в соединении"
//   detail  "Failed to connect to host port 80 after 0 ms: Couldn't connect to server"
// It never starts with "Ошибка": callers put their own prefix in front of it.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message, std::string detail = {},
            std::string reason = {})
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)), reason_(std::move(reason)) {}
  HttpErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The message without the address it names ("сервер не ответил за 60 с"), for a line that
  // names the address itself.
  std::string reason() const { return reason_.empty() ? what() : reason_; }

 private:
  HttpErrorKind kind_;
  std::string detail_;
  std::string reason_;
};

// The message for a completed request whose status is not the one the caller wanted:
//   "Не удалось получить http://host/a.txt: сервер ответил с кодом 404"
std::string StatusMessage(const std::string& url, int status);


// Bytes of the body received so far, and the body's total when the server announced it
// (Content-Length of an unencoded body), else -1. Called with the same values again while
// nothing arrives.
using ProgressFn = std::function<void(int64_t received, int64_t total)>;

inline constexpr int64_t kNoLimit = -1;

// What the final response said about its body, for a later conditional request: the raw
// values of its ETag and Last-Modified headers, each empty when the response had none or
// one that could not be sent back (see RequestOptions::if_none_match).
struct ResponseValidators {
  std::string etag;
  std::string last_modified;
};
inline constexpr size_t kMaxValidatorBytes = 1024;

// The bytes of the body that a 206 answer carries: Content-Range "bytes first-last/total"
// (total -1 for "*"). All -1 when the answer had none.
struct ContentRange {
  int64_t first = -1, last = -1, total = -1;
};

// The final response as it starts, before its first body byte.
struct ResponseStart {
  int status = 0;
  ResponseValidators validators;
  ContentRange range;  // checked against the range asked for (see RequestOptions)
};

// Receives the (decoded) body as it arrives. An exception thrown here aborts the transfer
// and reaches the caller of Get unchanged.
class Sink {
 public:
  virtual ~Sink() = default;
  // Once per request, for the final response (never for a redirect), before its body.
  virtual void Start(const ResponseStart&) {}
  virtual void Write(const char* data, size_t size) = 0;
};

// Per-request limits. Environment variables (for tests) override them:
// UPDATENORV_LOW_SPEED_LIMIT (bytes per second), UPDATENORV_LOW_SPEED_TIME (seconds), and
// UPDATENORV_DEADLINE (seconds) for requests that have a deadline.
struct RequestOptions {
  // The first body byte past this many ends the request with kTooLarge; the sink never
  // gets it. kNoLimit: none.
  int64_t max_body_bytes = kNoLimit;
  // The low-speed rule; either at zero turns it off.
  int64_t low_speed_bytes = 1024;
  int low_speed_seconds = 60;
  // The whole request, redirects included, ends with kTimeout after this many seconds.
  // Zero: no deadline.
  int deadline_seconds = 0;
  // Every cache on the way answers afresh from the server ("Cache-Control: no-cache"): for
  // what changes in place, and for a copy that a cache may have kept broken.
  bool revalidate = false;
  // The validators of a copy the caller keeps, sent as If-None-Match and If-Modified-Since
  // when not empty: a server whose file has not changed answers 304, with no body (returned
  // as the status like any other). A value that is not plain ASCII text (a control
  // character such as CR or LF, a byte past 0x7E) or is longer than kMaxValidatorBytes is
  // not sent.
  std::string if_none_match;
  std::string if_modified_since;
  // When set, receives the validators of the final response (see ResponseValidators).
  ResponseValidators* validators_out = nullptr;
  // One range of the body, sent as "Range: bytes=<range_first>-<range_last>" when
  // range_first is 0 or more (range_last -1: to the end). A range is asked for without
  // compression, so that its offsets are those of the file. A 206 answer must carry a
  // Content-Range of exactly that range (to the end: up to its total), else the request
  // fails with kBadRange before any body byte reaches the sink; a 200 answer is the whole
  // body, as the server may always send.
  int64_t range_first = -1, range_last = -1;
  // With a range: the ETag or Last-Modified of the copy the range continues, sent as
  // If-Range (when usable, see if_none_match), so that a server whose file changed sends
  // the whole new body (200) instead of a part of it.
  std::string if_range;
};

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
  // 5 redirects; never from HTTPS down to HTTP, never to another scheme). Any status is
  // returned with its body; only the body of a followed redirect is dropped. Connections
  // are reused between calls on the same client. Throws HttpError on connection or
  // transfer failures and when a limit of `options` is hit.
  virtual int Get(const std::string& url, Sink& sink, const ProgressFn& progress = {},
                  const RequestOptions& options = {}) = 0;
  // The last response came as one stream of a connection that carries several (HTTP/2):
  // more requests at once cost no more connections.
  virtual bool Multiplexed() const { return false; }
};

// "libcurl" or "WinHTTP": the library under the client, for tests of what only one does.
const char* BackendName();

// Clients made with one group share their connections where the library can, so that
// transfers to a server that speaks HTTP/2 go as streams of one connection: libcurl runs
// the group's HTTPS transfers in one multi handle (plain HTTP keeps a connection, and so a
// thread, per client: receiving and writing stay in parallel); WinHTTP shares one session.
class ConnectionGroup {
 public:
  virtual ~ConnectionGroup() = default;
};
std::shared_ptr<ConnectionGroup> CreateConnectionGroup(const HttpOptions& options = {});

// Certificate verification on (POSIX: the system's authorities, or SSL_CERT_FILE /
// SSL_CERT_DIR when set, as the curl tool does; Windows: the system store); proxies from
// the system (POSIX: the usual environment variables). A client in a group takes the
// group's time-outs.
std::unique_ptr<HttpClient> CreateHttpClient(const HttpOptions& options = {},
                                             std::shared_ptr<ConnectionGroup> group = nullptr);

// Clients of one connection group kept for the next requests to the same server, so that
// their connections are reused across one ParallelGet and the next. May be used from any
// thread.
class ClientPool {
 public:
  explicit ClientPool(const HttpOptions& options = {});
  // A kept client, or a new one.
  std::unique_ptr<HttpClient> Take();
  // Keeps a client whose last request ended normally.
  void Give(std::unique_ptr<HttpClient> client);

 private:
  HttpOptions options_;
  std::shared_ptr<ConnectionGroup> group_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpClient>> kept_;
};

// One GET among several in flight (ParallelGet).
struct Transfer {
  std::string url;
  // Gets the body; called on a transfer thread, never after ParallelGet::Run has returned.
  Sink* sink = nullptr;
  RequestOptions options;
  // Optional: called on the transfer thread once the request has completed, with its
  // status, before `done` (work on the body that should not hold up the thread of Run).
  // An exception from it reaches `done` as the transfer's error.
  std::function<void(int status)> finish;
  // Called on the thread of Run when the transfer has ended: its final status, or the
  // exception that ended it (HttpError, or what the sink threw) with status 0.
  std::function<void(int status, std::exception_ptr error)> done;
};

// Several GETs in flight at once, each on a client of its own (one connection group for
// the run, or the pool's), at most `parallel` at a time: 6 by default, as browsers do per
// server over HTTP/1.1; the environment variable UPDATENORV_PARALLEL overrides it. Once a
// response shows that the server multiplexes (HTTP/2), up to streams() go at once as
// streams of the shared connection (libcurl keeps within the server's own stream limit,
// opening another connection past it). Transfers start in the order given, never more than
// `window` places after the first one still unfinished, so that a caller who takes the
// results in order keeps only a few of them waiting; finished ones are reported as they
// finish.
class ParallelGet {
 public:
  explicit ParallelGet(const HttpOptions& options = {}, int parallel = 6, int window = 32);
  // Runs every transfer. `tick` is called on this thread at least about every 250 ms. An
  // exception from a `done` or from `tick` ends the run: nothing more is started, the
  // transfers in flight are abandoned within a second, and the exception leaves Run.
  void Run(std::vector<Transfer> transfers, const std::function<void()>& tick = {});
  // The same for `count` transfers made by `make(i)` on the thread of Run, each shortly
  // before it may start, in order; one with an empty url fetches nothing and is reported
  // (done with status 0, no error) in its turn. Only the transfers of the window are held.
  using TransferMaker = std::function<Transfer(size_t index)>;
  void Run(size_t count, const TransferMaker& make, const std::function<void()>& tick = {});
  // May be called from any thread, before or during Run: no transfer starts after it, the
  // ones in flight go on, and Run returns once they have been reported. Returns how many
  // transfers were started: always the first ones of the list.
  size_t StopStarting();
  // The workers take their clients from `pool` and give them back when done, instead of
  // making their own. The pool must outlive Run.
  void UseClients(ClientPool& pool) { pool_ = &pool; }
  int parallel() const { return parallel_; }
  // Transfers at once over a connection that carries several (HTTP/2): the environment
  // variable UPDATENORV_STREAMS overrides it (at least `parallel`, at most 128).
  static constexpr int kStreams = 64;
  int streams() const { return streams_; }

 private:
  class Batch;  // the state of one Run
  HttpOptions options_;
  int parallel_;
  size_t window_;
  int streams_;
  ClientPool* pool_ = nullptr;
  std::mutex mutex_;  // guards the state of a Run and the fields below
  std::condition_variable changed_;
  bool stop_starting_ = false;
  size_t started_ = 0;
};

}  // namespace norv::http

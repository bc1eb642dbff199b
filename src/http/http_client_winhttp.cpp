// One request with WinHTTP. The blocking WinHTTP calls run on a thread of the request's
// own; the caller's thread takes what they deliver from a queue and gets a tick at least
// every 250 ms. To abandon a request the caller just goes: the thread ends by itself, and
// holds the handles it needs until then.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "http/http_transport.h"
#include "platform/win_util.h"

namespace norv::http {

namespace {

using platform::Narrow;
using platform::Widen;

constexpr DWORD kReadChunk = 64 * 1024;
// The reading thread waits while this much is queued for the caller.
constexpr size_t kMaxQueuedBytes = 1 << 20;

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_DECOMPRESSION
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_GZIP 0x00000001
#define WINHTTP_DECOMPRESSION_FLAG_DEFLATE 0x00000002
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using SharedHInternet = std::shared_ptr<void>;

SharedHInternet Share(HINTERNET h) { return SharedHInternet(h, InternetCloser()); }

// English texts for the WinHTTP codes a download meets, for systems whose winhttp.dll
// carries no message table.
const char* KnownWinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in WinHTTP";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirection failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred (server certificate)";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "The requested header was not found";
    default: return nullptr;
  }
}

// Winsock codes that WinHTTP passes on as they are (Wine does).
constexpr DWORD kWsaNetDown = 10050, kWsaNetUnreachable = 10051, kWsaConnAborted = 10053,
                kWsaConnReset = 10054, kWsaTimedOut = 10060, kWsaConnRefused = 10061,
                kWsaHostUnreachable = 10065, kWsaHostNotFound = 11001;

const char* KnownSocketText(DWORD code) {
  switch (code) {
    case kWsaConnAborted: return "Connection aborted";
    case kWsaConnReset: return "Connection reset by peer";
    case kWsaTimedOut: return "Connection timed out";
    case kWsaConnRefused: return "Connection refused";
    case kWsaHostUnreachable: return "No route to host";
    case kWsaHostNotFound: return "Host not found";
    default: return nullptr;
  }
}

// The system's text for `code`, with the code for a search.
std::string WinHttpMessage(DWORD code) {
  const bool winhttp = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = winhttp ? platform::SystemMessage(code, ::GetModuleHandleW(L"winhttp.dll"))
                             : platform::SystemMessage(code);
  if (text.rfind("error ", 0) == 0) {
    const char* known = winhttp ? KnownWinHttpText(code) : KnownSocketText(code);
    if (!known) return text;
    text = known;
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + " [" + std::to_string(code) + "]";
}

HttpErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case kWsaNetDown:
    case kWsaNetUnreachable:
    case kWsaConnRefused:
    case kWsaHostUnreachable:
    case kWsaHostNotFound:
      return HttpErrorKind::kConnect;
    case ERROR_WINHTTP_TIMEOUT:
    case kWsaTimedOut:
      return HttpErrorKind::kTimeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpErrorKind::kTls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case kWsaConnAborted:
    case kWsaConnReset:
      return HttpErrorKind::kBroken;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW:
      return HttpErrorKind::kTooLarge;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpErrorKind::kBadUrl;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpErrorKind::kRedirect;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return HttpErrorKind::kCancelled;
    default:
      return HttpErrorKind::kOther;
  }
}

HopCause CauseOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case kWsaHostNotFound: return HopCause::kNameNotFound;
    case kWsaConnRefused: return HopCause::kRefused;
    case kWsaNetDown:
    case kWsaNetUnreachable:
    case kWsaHostUnreachable: return HopCause::kUnreachable;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return HopCause::kCertificate;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return HopCause::kNoTlsHandshake;
    default: return HopCause::kUnknown;
  }
}

HopFailure FailureOf(DWORD code) { return HopFailure{KindOf(code), WinHttpMessage(code), CauseOf(code)}; }

// A header's text, empty when the response has none.
std::string Header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return Narrow(text);
}

// What the reading thread hands to the caller.
struct Event {
  enum Type { kActivity, kResponse, kBody, kDone, kFailed };
  explicit Event(Type t) : type(t) {}
  Type type;
  HopResponse response;
  std::string data;
  HopFailure failure{HttpErrorKind::kOther, {}};
};

// One request, shared by the caller and the reading thread.
class Job {
 public:
  Job(SharedHInternet session, SharedHInternet connection, bool decompression, HopRequest request)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        decompression_(decompression),
        request_headers_(std::move(request)) {}

  // The reading thread's work.
  void Run(const Url& url) {
    Event last(Event::kDone);
    try {
      Read(url);
    } catch (const HopFailure& failure) {
      last.type = Event::kFailed;
      last.failure = failure;
    } catch (const std::exception& e) {
      last.type = Event::kFailed;
      last.failure = HopFailure{HttpErrorKind::kOther, e.what()};
    }
    CloseRequest();  // its connection goes back to the session's pool before the caller goes on
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return;
    events_.push_back(std::move(last));
    ready_.notify_all();
  }

  // Waits up to `wait` for events; moves them to `out`.
  void Take(std::deque<Event>& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !events_.empty(); });
    for (Event& e : events_) {
      if (e.type == Event::kBody) queued_bytes_ -= e.data.size();
      out.push_back(std::move(e));
    }
    events_.clear();
    room_.notify_all();
  }

  // The caller leaves. The thread stops at its next step; a WinHTTP call it is blocked in
  // ends at the system's time-out. The request handle is not closed under it: Wine's
  // WinHTTP frees the connection of a closed request that another thread still reads.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    room_.notify_all();
  }

 private:
  void Read(const Url& url) {
    HINTERNET request = ::WinHttpOpenRequest(
        connection_.get(), L"GET", Widen(url.target).c_str(), /*pwszVersion=*/nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE | (url.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) throw FailureOf(::GetLastError());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = request;
      if (abandoned_) throw HopFailure{HttpErrorKind::kCancelled, {}};
    }
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects))
      throw FailureOf(::GetLastError());
    // A range counts the bytes of the file itself: no encoding is asked for then.
    if (decompression_) {
      DWORD flags = request_headers_.range.empty()
                        ? WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE
                        : 0;
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags) && flags != 0)
        throw FailureOf(::GetLastError());
    }

    if (::WinHttpSetStatusCallback(request, &Job::OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      throw FailureOf(::GetLastError());
    std::wstring headers;
    if (request_headers_.revalidate)
      for (const char* header : kRevalidateHeaders) headers += Widen(header) + L"\r\n";
    if (!request_headers_.if_none_match.empty())
      headers += L"If-None-Match: " + Widen(request_headers_.if_none_match) + L"\r\n";
    if (!request_headers_.if_modified_since.empty())
      headers += L"If-Modified-Since: " + Widen(request_headers_.if_modified_since) + L"\r\n";
    if (!request_headers_.range.empty()) headers += L"Range: " + Widen(request_headers_.range) + L"\r\n";
    if (!request_headers_.if_range.empty())
      headers += L"If-Range: " + Widen(request_headers_.if_range) + L"\r\n";
    if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                              /*dwTotalLength=*/0, reinterpret_cast<DWORD_PTR>(this)))
      throw FailureOf(::GetLastError());
    bool said_so = false;  // the system may not tell
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(said_so, sent_);
      sent_ = true;
    }
    if (!said_so) Post(Event(Event::kActivity));
    if (!::WinHttpReceiveResponse(request, nullptr)) throw FailureOf(::GetLastError());

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      throw FailureOf(::GetLastError());
    Event response(Event::kResponse);
    response.response.status = static_cast<int>(status);
    response.response.location = Header(request, WINHTTP_QUERY_LOCATION);
    response.response.etag = Header(request, WINHTTP_QUERY_ETAG);
    response.response.last_modified = Header(request, WINHTTP_QUERY_LAST_MODIFIED);
    DWORD used = 0, used_size = sizeof used;
    response.response.multiplexed = ::WinHttpQueryOption(request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &used_size) &&
                                    (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
    const std::string encoding = Header(request, WINHTTP_QUERY_CONTENT_ENCODING);
    const bool encoded = !encoding.empty() && !EqualsIgnoringAsciiCase(encoding, "identity");
    response.response.encoded = encoded;
    response.response.content_range = Header(request, WINHTTP_QUERY_CONTENT_RANGE);
    const std::string length = Header(request, WINHTTP_QUERY_CONTENT_LENGTH);
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (!length.empty() && ec == std::errc() && ptr == length.data() + length.size() && value >= 0)
      response.response.content_length = value;
    // The announced length is that of the encoded body; what is decoded is longer.
    const int64_t wire_length = response.response.content_length;
    if (encoded) response.response.content_length = -1;
    Post(std::move(response));

    int64_t received = 0;
    for (;;) {
      // What has arrived, at most a buffer: a read of more could wait for the rest.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request, &available)) throw FailureOf(::GetLastError());
      if (available == 0) break;
      Event body(Event::kBody);
      body.data.resize(std::min(available, kReadChunk));
      DWORD read = 0;
      if (!::WinHttpReadData(request, body.data.data(), static_cast<DWORD>(body.data.size()), &read))
        throw FailureOf(::GetLastError());
      if (read == 0) break;
      // What follows the announced length is no part of the body (a reader may hand over
      // bytes a server sent past it).
      int64_t taken = read;
      if (!encoded && wire_length >= 0) taken = std::min<int64_t>(taken, wire_length - received);
      if (taken <= 0) break;
      body.data.resize(static_cast<size_t>(taken));
      received += taken;
      Post(std::move(body));
    }
    if (!encoded && wire_length >= 0 && received < wire_length)
      throw HopFailure{HttpErrorKind::kBroken, "Transfer closed with " + std::to_string(wire_length - received) +
                                                   " bytes remaining to read"};
  }

  // WinHTTP's word that the request went out (the connection is made by then): from here
  // on the server's silence is timed.
  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_REQUEST_SENT || context == 0) return;
    Job& job = *reinterpret_cast<Job*>(context);
    std::lock_guard<std::mutex> lock(job.mutex_);
    if (job.abandoned_ || job.sent_) return;
    job.sent_ = true;
    job.events_.push_back(Event(Event::kActivity));
    job.ready_.notify_all();
  }

  // Queues `event` for the caller; body waits while the caller is behind. Throws once the
  // caller has left, to end the thread.
  void Post(Event event) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return abandoned_ || queued_bytes_ < kMaxQueuedBytes; });
    if (abandoned_) throw HopFailure{HttpErrorKind::kCancelled, {}};
    if (event.type == Event::kBody) queued_bytes_ += event.data.size();
    events_.push_back(std::move(event));
    ready_.notify_all();
  }

  void CloseRequest() {
    HINTERNET request = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(request, request_);
    }
    if (request) ::WinHttpCloseHandle(request);
  }

  const SharedHInternet session_;
  const SharedHInternet connection_;
  const bool decompression_;
  const HopRequest request_headers_;  // what the GET carries beside its address
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Event> events_;
  size_t queued_bytes_ = 0;
  bool abandoned_ = false;
  bool sent_ = false;
  HINTERNET request_ = nullptr;
};

// A session with the client's settings. Sessions pool their connections; HTTP/2 requests
// on one session share a connection.
SharedHInternet OpenSession(const TransportOptions& options, bool& decompression) {
  const std::wstring agent = Widen(kUserAgent);
  // The system's automatic proxy (Windows 8.1 and later), else the WinHTTP default.
  HINTERNET session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session)
    session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) throw FailureOf(::GetLastError());
  SharedHInternet shared = Share(session);
  const auto milliseconds = [](int seconds) { return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000; };
  const int connect_ms = milliseconds(options.connect_timeout_seconds);
  // The client times stalls itself; the system's own time-outs only back it up.
  const int stall_ms = milliseconds(options.stall_timeout_seconds + 1);
  if (!::WinHttpSetTimeouts(session, /*nResolveTimeout=*/connect_ms, /*nConnectTimeout=*/connect_ms,
                            /*nSendTimeout=*/stall_ms, /*nReceiveTimeout=*/stall_ms))
    throw FailureOf(::GetLastError());
  DWORD response_ms = static_cast<DWORD>(stall_ms);
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms))
    throw FailureOf(::GetLastError());
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
    throw FailureOf(::GetLastError());
  // Compressed bodies where the system decodes them (Windows 8.1 and later).
  DWORD flags = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  decompression = ::WinHttpSetOption(session, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags) != FALSE;
  // HTTP/2 where the server offers it over HTTPS (Windows 10 1607 and later; older
  // systems refuse the option and speak HTTP/1.1).
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  ::WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  return shared;
}

// One session for the transports of a group.
class WinHttpGroup final : public ConnectionGroup {
 public:
  explicit WinHttpGroup(const TransportOptions& options) : session(OpenSession(options, decompression)) {}
  bool decompression = false;
  const SharedHInternet session;
};

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const TransportOptions& options) {
    if (const auto group = std::dynamic_pointer_cast<WinHttpGroup>(options.group)) {
      session_ = group->session;
      decompression_ = group->decompression;
    } else {
      session_ = OpenSession(options, decompression_);
    }
  }

  void Perform(const Url& url, const HopRequest& request, HopReceiver& receiver) override {
    auto job = std::make_shared<Job>(session_, Connect(url), decompression_, request);
    StartReading(job, url);
    try {
      Drive(*job, receiver);
    } catch (...) {
      job->Abandon();
      throw;
    }
  }

 private:
  // The job's reading thread, a system thread rather than a std::thread: it may outlive the
  // caller and be starting just as the process exits, when the C++ runtime's thread start
  // has been seen to fault under Wine; the system's own start touches only our argument.
  static void StartReading(const std::shared_ptr<Job>& job, const Url& url) {
    struct Start {
      std::shared_ptr<Job> job;
      Url url;
    };
    struct Routine {
      static DWORD WINAPI Run(LPVOID parameter) {
        const std::unique_ptr<Start> owned(static_cast<Start*>(parameter));
        owned->job->Run(owned->url);
        return 0;
      }
    };
    auto start = std::make_unique<Start>(Start{job, url});
    HANDLE thread = ::CreateThread(nullptr, 0, &Routine::Run, start.get(), 0, nullptr);
    if (!thread) throw FailureOf(::GetLastError());
    start.release();  // the thread owns it now
    ::CloseHandle(thread);
  }

  // The connection handle for host:port, kept while requests go to the same server.
  SharedHInternet Connect(const Url& url) {
    const std::wstring host = Widen(url.host);
    if (!connection_ || host != connected_host_ || url.port != connected_port_) {
      HINTERNET connection =
          ::WinHttpConnect(session_.get(), host.c_str(), static_cast<INTERNET_PORT>(url.port), 0);
      if (!connection) throw FailureOf(::GetLastError());
      connection_ = Share(connection);
      connected_host_ = host;
      connected_port_ = url.port;
    }
    return connection_;
  }

  static void Drive(Job& job, HopReceiver& receiver) {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::chrono::milliseconds(kTickMilliseconds / 2);
    auto last_tick = Clock::now();
    std::deque<Event> events;
    for (;;) {
      job.Take(events, tick);
      for (; !events.empty(); events.pop_front()) {
        Event& e = events.front();
        switch (e.type) {
          case Event::kActivity: receiver.OnActivity(); break;
          case Event::kResponse: receiver.OnResponse(e.response); break;
          case Event::kBody: receiver.OnBody(e.data.data(), e.data.size()); break;
          case Event::kDone: return;
          case Event::kFailed: throw e.failure;
        }
      }
      if (Clock::now() - last_tick >= tick) {
        last_tick = Clock::now();
        receiver.OnTick();
      }
    }
  }

  SharedHInternet session_;
  bool decompression_ = false;
  SharedHInternet connection_;
  std::wstring connected_host_;
  int connected_port_ = 0;
};

}  // namespace

const char* BackendName() { return "WinHTTP"; }

std::unique_ptr<Transport> CreateTransport(const TransportOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

std::shared_ptr<ConnectionGroup> CreateTransportGroup(const TransportOptions& options) {
  return std::make_shared<WinHttpGroup>(options);
}

}  // namespace norv::http

// One request with libcurl, driven through a multi handle so that the caller's thread gets
// a tick at least every 250 ms whatever the server does. The HTTPS requests of a connection
// group share one multi handle (CurlGroup), where libcurl puts several transfers to an
// HTTP/2 server on one connection.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "http/http_transport.h"
#include "platform/env.h"

namespace norv::http {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The request's own header lines; null when it has none.
HeaderList RequestHeaders(const HopRequest& request) {
  HeaderList list;
  const auto add = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) throw HopFailure{HttpErrorKind::kOther, "curl_slist_append failed"};
    list.release();
    list.reset(longer);
  };
  if (request.revalidate)
    for (const char* header : kRevalidateHeaders) add(header);
  if (!request.if_none_match.empty()) add("If-None-Match: " + request.if_none_match);
  if (!request.if_modified_since.empty()) add("If-Modified-Since: " + request.if_modified_since);
  if (!request.range.empty()) add("Range: " + request.range);
  if (!request.if_range.empty()) add("If-Range: " + request.if_range);
  return list;
}

struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw HopFailure{HttpErrorKind::kOther, curl_easy_strerror(result)};
}

HopCause CauseOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HopCause::kNameNotFound;
    case CURLE_COULDNT_CONNECT: return HopCause::kRefused;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HopCause::kCertificate;
    case CURLE_SSL_CONNECT_ERROR: return HopCause::kNoTlsHandshake;
    default: return HopCause::kUnknown;
  }
}

HttpErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::kTls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::kBroken;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::kTooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::kRedirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::kBadUrl;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::kCancelled;
    default:
      return HttpErrorKind::kOther;
  }
}

// What one hop's callbacks share. Exceptions never cross libcurl: they are parked here,
// the transfer is aborted, and Perform rethrows them.
struct Hop {
  CURL* handle = nullptr;
  HopReceiver* receiver = nullptr;
  HopResponse response;  // the headers of the response under way
  std::exception_ptr error;
  // In a group: set by the thread that drives the group's multi handle.
  bool done = false;  // guarded by the group's mutex
  CURLcode result = CURLE_OK;
  std::string multi_failure;  // the multi handle itself failed
};

int OnPrereq(void* user, char*, char*, int, int) {
  auto& hop = *static_cast<Hop*>(user);
  try {
    hop.receiver->OnActivity();
  } catch (...) {
    hop.error = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The value of header `name` (lower case, with its colon) in `line`, if that is the line.
bool HeaderValue(std::string_view line, std::string_view name, std::string& value) {
  if (!StartsWithIgnoringAsciiCase(line, name)) return false;
  line.remove_prefix(name.size());
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t\r\n");
  value = first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  try {
    std::string value;
    if (StartsWithIgnoringAsciiCase(line, "http/")) {
      // Each status line starts a response of its own (interim 1xx ones included).
      hop.response = {};
    } else if (HeaderValue(line, "location:", value)) {
      hop.response.location = value;
    } else if (HeaderValue(line, "etag:", value)) {
      hop.response.etag = value;
    } else if (HeaderValue(line, "last-modified:", value)) {
      hop.response.last_modified = value;
    } else if (HeaderValue(line, "content-range:", value)) {
      hop.response.content_range = value;
    } else if (HeaderValue(line, "content-encoding:", value)) {
      hop.response.encoded = !value.empty() && !EqualsIgnoringAsciiCase(value, "identity");
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        curl_off_t length = -1;
        if (hop.response.encoded ||
            curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
          length = -1;
        hop.response.status = static_cast<int>(status);
        hop.response.content_length = static_cast<int64_t>(length);
        long version = 0;
        hop.response.multiplexed = curl_easy_getinfo(hop.handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                                   version >= CURL_HTTP_VERSION_2_0;
        hop.receiver->OnResponse(hop.response);
        return size * count;
      }
    }
    hop.receiver->OnActivity();
  } catch (...) {
    hop.error = std::current_exception();
    return 0;
  }
  return size * count;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  try {
    hop.receiver->OnBody(data, size * count);
  } catch (...) {
    hop.error = std::current_exception();
    return 0;
  }
  return size * count;
}

using Clock = std::chrono::steady_clock;

// A multi handle that the transfers of several threads share. libcurl's handles take one
// thread at a time, so whichever waiting thread finds nobody driving the multi drives it
// for everyone (the leader) until its own transfer is done; the others sleep until theirs
// is. The callbacks of a transfer thus run on the leading thread, but never at the same
// time as anything else of that transfer, whose own thread waits meanwhile.
class CurlGroup final : public ConnectionGroup {
 public:
  CurlGroup() {
    InitCurlOnce();
    multi_.reset(curl_multi_init());
    if (!multi_) throw HopFailure{HttpErrorKind::kOther, "curl_multi_init failed"};
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  // Runs `hop` (its easy handle ready) to its end; the caller checks hop.result.
  void Run(Hop& hop) {
    curl_easy_setopt(hop.handle, CURLOPT_PRIVATE, &hop);
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.push_back(&hop);
    curl_multi_wakeup(multi_.get());  // a leader waiting in poll takes it at once
    while (!hop.done) {
      if (leading_) {
        changed_.wait(lock);
        continue;
      }
      leading_ = true;
      lock.unlock();
      Lead(hop);
      lock.lock();
      leading_ = false;
      changed_.notify_all();  // somebody else leads now
    }
  }

 private:
  // Drives the multi handle until `own` is done. Throws nothing: a failure of the multi
  // handle ends every transfer in it.
  void Lead(Hop& own) {
    auto last_tick = Clock::now();
    for (;;) {
      std::vector<Hop*> adding;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        adding.swap(queued_);
      }
      for (Hop* hop : adding) {
        if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), hop->handle); mc != CURLM_OK) {
          hop->multi_failure = curl_multi_strerror(mc);
          Done(*hop, false);
        } else {
          attached_.push_back(hop);
        }
      }
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK) {
        FailAll(curl_multi_strerror(mc));
        return;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* hop = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &hop);
        static_cast<Hop*>(hop)->result = msg->data.result;
        Done(*static_cast<Hop*>(hop), true);
      }
      if (IsDone(own)) return;
      // Every transfer in the multi gets its tick here, on this thread like its callbacks.
      if (Clock::now() - last_tick >= std::chrono::milliseconds(kTickMilliseconds / 2)) {
        last_tick = Clock::now();
        for (Hop* hop : std::vector<Hop*>(attached_)) {
          try {
            hop->receiver->OnTick();
          } catch (...) {
            hop->error = std::current_exception();
            Done(*hop, true);
          }
        }
        if (IsDone(own)) return;
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kTickMilliseconds / 2, nullptr);
    }
  }

  bool IsDone(const Hop& hop) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hop.done;
  }

  void Done(Hop& hop, bool attached) {
    if (attached) {
      curl_multi_remove_handle(multi_.get(), hop.handle);
      attached_.erase(std::find(attached_.begin(), attached_.end(), &hop));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hop.done = true;
    changed_.notify_all();
  }

  void FailAll(const std::string& why) {
    for (Hop* hop : std::vector<Hop*>(attached_)) {
      hop->multi_failure = why;
      Done(*hop, true);
    }
  }

  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool leading_ = false;
  std::vector<Hop*> queued_;    // guarded by mutex_: to be added by the leader
  std::vector<Hop*> attached_;  // the leader's
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& options)
      : group_(std::dynamic_pointer_cast<CurlGroup>(options.group)) {
    InitCurlOnce();
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) throw HopFailure{HttpErrorKind::kOther, "curl_easy_init failed"};
    error_[0] = '\0';
    Set(CURLOPT_ERRORBUFFER, error_);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked above
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Private authorities, named the way the curl tool takes them.
    if (const auto dir = platform::GetEnv("SSL_CERT_DIR"); dir && !dir->empty())
      Set(CURLOPT_CAPATH, dir->c_str());
    if (const auto file = platform::GetEnv("SSL_CERT_FILE"); file && !file->empty())
      Set(CURLOPT_CAINFO, file->c_str());
    Set(CURLOPT_USERAGENT, kUserAgent);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // HTTP/2 where HTTPS offers it
    Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_seconds));
    Set(CURLOPT_PREREQFUNCTION, &OnPrereq);
    Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    Set(CURLOPT_WRITEFUNCTION, &OnWrite);
    // Fewer, larger reads: big downloads spend less time in system calls.
    Set(CURLOPT_BUFFERSIZE, 512L * 1024);
  }

  void Perform(const Url& url, const HopRequest& request, HopReceiver& receiver) override {
    Hop hop;
    hop.handle = easy_.get();
    hop.receiver = &receiver;
    Set(CURLOPT_URL, url.text.c_str());
    // libcurl reads the list while the transfer runs: it lives until the next one.
    headers_ = RequestHeaders(request);
    Set(CURLOPT_HTTPHEADER, headers_.get());
    // A range counts the bytes of the file itself: no encoding is asked for then.
    if (request.range.empty())
      Set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
    else
      Set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    Set(CURLOPT_HEADERDATA, &hop);
    Set(CURLOPT_WRITEDATA, &hop);
    Set(CURLOPT_PREREQDATA, &hop);
    error_[0] = '\0';

    // HTTP/2 is spoken over HTTPS only: plain HTTP gains nothing from sharing.
    if (group_ && url.https) {
      Set(CURLOPT_PIPEWAIT, 1L);  // wait for a connection that may take several streams
      group_->Run(hop);
      if (hop.error) std::rethrow_exception(hop.error);
      if (!hop.multi_failure.empty()) throw HopFailure{HttpErrorKind::kOther, hop.multi_failure};
      if (hop.result != CURLE_OK) throw HopFailure{KindOf(hop.result), Message(hop.result), CauseOf(hop.result)};
      return;
    }
    Set(CURLOPT_PIPEWAIT, 0L);

    if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get()); mc != CURLM_OK)
      throw HopFailure{HttpErrorKind::kOther, curl_multi_strerror(mc)};
    // Taken out again whatever happens; a transfer still running is abandoned with its
    // connection.
    struct Attached {
      CURLM* multi;
      CURL* easy;
      ~Attached() { curl_multi_remove_handle(multi, easy); }
    } attached{multi_.get(), easy_.get()};

    auto last_tick = Clock::now();
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (hop.error) std::rethrow_exception(hop.error);
      if (mc != CURLM_OK) throw HopFailure{HttpErrorKind::kOther, curl_multi_strerror(mc)};
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        const CURLcode rc = msg->data.result;
        if (hop.error) std::rethrow_exception(hop.error);
        if (rc != CURLE_OK) throw HopFailure{KindOf(rc), Message(rc), CauseOf(rc)};
        return;
      }
      const auto now = Clock::now();
      if (now - last_tick >= std::chrono::milliseconds(kTickMilliseconds / 2)) {
        last_tick = now;
        receiver.OnTick();
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kTickMilliseconds / 2, nullptr);
    }
  }

 private:
  template <typename T>
  void Set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(easy_.get(), option, value);
    if (rc != CURLE_OK) throw HopFailure{HttpErrorKind::kOther, curl_easy_strerror(rc)};
  }

  std::string Message(CURLcode rc) const {
    std::string text = error_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    return text.empty() ? curl_easy_strerror(rc) : text;
  }

  std::shared_ptr<CurlGroup> group_;  // declared first: it outlives the easy handle
  HeaderList headers_;  // the current request's; outlives the easy handle that points to it
  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
  std::unique_ptr<CURL, CurlEasyDeleter> easy_;
  char error_[CURL_ERROR_SIZE];
};

}  // namespace

const char* BackendName() { return "libcurl"; }

std::unique_ptr<Transport> CreateTransport(const TransportOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

std::shared_ptr<ConnectionGroup> CreateTransportGroup(const TransportOptions&) {
  return std::make_shared<CurlGroup>();
}

}  // namespace norv::http

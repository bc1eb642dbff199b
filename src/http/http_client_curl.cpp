// One request with libcurl, driven through a multi handle so that the caller's thread gets
// a tick at least every 250 ms whatever the server does.
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/http_transport.h"
#include "platform/env.h"

namespace norv::http {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw HopFailure{HttpErrorKind::kOther, curl_easy_strerror(result)};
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
  std::string location;
  bool encoded = false;  // Content-Encoding other than identity
  std::exception_ptr error;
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
      hop.location.clear();
      hop.encoded = false;
    } else if (HeaderValue(line, "location:", value)) {
      hop.location = value;
    } else if (HeaderValue(line, "content-encoding:", value)) {
      hop.encoded = !value.empty() && !EqualsIgnoringAsciiCase(value, "identity");
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        curl_off_t length = -1;
        if (hop.encoded ||
            curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
          length = -1;
        hop.receiver->OnResponse(static_cast<int>(status), hop.location, static_cast<int64_t>(length));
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

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& options) {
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
    Set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // HTTP/2 where HTTPS offers it
    Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_seconds));
    Set(CURLOPT_PREREQFUNCTION, &OnPrereq);
    Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    Set(CURLOPT_WRITEFUNCTION, &OnWrite);
    // Fewer, larger reads: big downloads spend less time in system calls.
    Set(CURLOPT_BUFFERSIZE, 512L * 1024);
  }

  void Perform(const Url& url, HopReceiver& receiver) override {
    Hop hop;
    hop.handle = easy_.get();
    hop.receiver = &receiver;
    Set(CURLOPT_URL, url.text.c_str());
    Set(CURLOPT_HEADERDATA, &hop);
    Set(CURLOPT_WRITEDATA, &hop);
    Set(CURLOPT_PREREQDATA, &hop);
    error_[0] = '\0';

    if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get()); mc != CURLM_OK)
      throw HopFailure{HttpErrorKind::kOther, curl_multi_strerror(mc)};
    // Taken out again whatever happens; a transfer still running is abandoned with its
    // connection.
    struct Attached {
      CURLM* multi;
      CURL* easy;
      ~Attached() { curl_multi_remove_handle(multi, easy); }
    } attached{multi_.get(), easy_.get()};

    using Clock = std::chrono::steady_clock;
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
        if (rc != CURLE_OK) throw HopFailure{KindOf(rc), Message(rc)};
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

  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
  std::unique_ptr<CURL, CurlEasyDeleter> easy_;
  char error_[CURL_ERROR_SIZE];
};

}  // namespace

const char* BackendName() { return "libcurl"; }

std::unique_ptr<Transport> CreateTransport(const TransportOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace norv::http

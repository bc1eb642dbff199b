#include "http/http_client.h"

#include "http/http_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

namespace norv::http {

namespace {

constexpr long kMaxRedirects = 5;
constexpr char kUserAgent[] = "UpdateNorv/1.0";

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw HttpError(std::string("Cannot initialise libcurl: ") + curl_easy_strerror(result));
}

// Everything the callbacks of one response need. Exceptions never cross libcurl: they are
// parked here, the transfer is aborted, and Get rethrows them.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* handle = nullptr;
  Sink* sink = nullptr;
  const ProgressFn* progress = nullptr;
  Clock::duration stall_timeout{};  // zero: no limit
  bool location_seen = false;  // the current response carries a Location header
  int64_t received = 0;
  std::exception_ptr error;
  // The stall clock runs from the moment the request goes out (connecting has a time-out
  // of its own) and restarts with every header line and every piece of body.
  bool request_sent = false;
  Clock::time_point last_activity;
  bool stalled = false;
};

int OnPrereq(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.request_sent = true;
  transfer.last_activity = Transfer::Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls it about once a second even when nothing arrives.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.request_sent || transfer.stall_timeout <= Transfer::Clock::duration::zero() ||
      Transfer::Clock::now() - transfer.last_activity < transfer.stall_timeout)
    return 0;
  transfer.stalled = true;
  return 1;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer.last_activity = Transfer::Clock::now();
  // Each status line starts a response of its own (interim 1xx ones included).
  if (StartsWithNoCase(line, "http/")) transfer.location_seen = false;
  if (StartsWithNoCase(line, "location:") &&
      line.find_first_not_of(" \t\r\n", std::strlen("location:")) != std::string_view::npos)
    transfer.location_seen = true;
  return size * count;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer.last_activity = Transfer::Clock::now();
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  // The body of a redirect we are about to follow is nobody's business.
  if (IsRedirectStatus(status) && transfer.location_seen) return bytes;
  try {
    transfer.sink->Write(data, bytes);
    transfer.received += static_cast<int64_t>(bytes);
    if (*transfer.progress) {
      curl_off_t total = -1;
      if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) !=
          CURLE_OK)
        total = -1;
      (*transfer.progress)(transfer.received, static_cast<int64_t>(total));
    }
  } catch (...) {
    transfer.error = std::current_exception();
    return 0;
  }
  return bytes;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpOptions& options)
      : stall_timeout_seconds_(
            SecondsFromEnv("UPDATENORV_STALL_TIMEOUT", options.stall_timeout_seconds)) {
    InitCurlOnce();
    handle_.reset(curl_easy_init());
    if (!handle_) throw HttpError("Cannot create an HTTP session (curl_easy_init failed)");
    error_[0] = '\0';
    Set(CURLOPT_ERRORBUFFER, error_);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by Get itself, so that every hop can be checked: libcurl can
    // only restrict the protocols of a whole chain, and http -> https -> http would pass.
    Set(CURLOPT_FOLLOWLOCATION, 0L);
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    Set(CURLOPT_USERAGENT, kUserAgent);
    Set(CURLOPT_CONNECTTIMEOUT,
        SecondsFromEnv("UPDATENORV_CONNECT_TIMEOUT", options.connect_timeout_seconds));
    // Stalls are timed by OnTransferInfo: CURLOPT_LOW_SPEED_TIME judges a speed averaged
    // over the last five seconds, so a stall after some data would be noticed that late.
    Set(CURLOPT_PREREQFUNCTION, &OnPrereq);
    Set(CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
    Set(CURLOPT_NOPROGRESS, 0L);
    Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    Set(CURLOPT_WRITEFUNCTION, &OnWrite);
    // Fewer, larger reads: big downloads spend less time in system calls.
    Set(CURLOPT_BUFFERSIZE, 512L * 1024);
  }

  int Get(const std::string& url, Sink& sink, const ProgressFn& progress) override {
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
      const long status = Perform(current, sink, progress);
      char* target = nullptr;
      if (!IsRedirectStatus(status) ||
          curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
          target == nullptr)
        return static_cast<int>(status);
      if (redirects == kMaxRedirects)
        throw HttpError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      if (IsHttps(current) && !IsHttps(target))
        throw HttpError("Redirect from HTTPS to " + std::string(target) + " refused");
      current = target;
    }
  }

 private:
  template <typename T>
  void Set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK)
      throw HttpError(std::string("Cannot set up the HTTP request: ") + curl_easy_strerror(rc));
  }

  // One request without following redirects; returns its status.
  long Perform(const std::string& url, Sink& sink, const ProgressFn& progress) {
    Transfer transfer;
    transfer.handle = handle_.get();
    transfer.sink = &sink;
    transfer.progress = &progress;
    transfer.stall_timeout = std::chrono::seconds(std::max(stall_timeout_seconds_, 0L));
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_HEADERDATA, &transfer);
    Set(CURLOPT_WRITEDATA, &transfer);
    Set(CURLOPT_PREREQDATA, &transfer);
    Set(CURLOPT_XFERINFODATA, &transfer);
    error_[0] = '\0';
    const CURLcode rc = curl_easy_perform(handle_.get());
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.stalled)
      throw HttpError("No data received for " + std::to_string(stall_timeout_seconds_) + " s");
    if (rc != CURLE_OK) throw HttpError(Message(rc));
    long status = 0;
    const CURLcode info = curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) throw HttpError(curl_easy_strerror(info));
    return status;
  }

  std::string Message(CURLcode rc) const {
    std::string text = error_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    return text.empty() ? curl_easy_strerror(rc) : text;
  }

  const long stall_timeout_seconds_;
  CurlEasy handle_;
  char error_[CURL_ERROR_SIZE];
};

}  // namespace

std::unique_ptr<HttpClient> CreateHttpClient(const HttpOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace norv::http

#include "http/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "http/http_rules.h"
#include "platform/env.h"
#include "platform/win_util.h"

namespace norv::http {

namespace {

using platform::Narrow;
using platform::Widen;

constexpr int kMaxRedirects = 5;
constexpr wchar_t kUserAgent[] = L"UpdateNorv/1.0";
constexpr DWORD kReadChunk = 64 * 1024;

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

struct InternetCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using ScopedHInternet = std::unique_ptr<void, InternetCloser>;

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

std::string WinHttpMessage(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = platform::SystemMessage(code, ::GetModuleHandleW(L"winhttp.dll"));
    if (text.rfind("error ", 0) != 0) return text;
    if (const char* known = KnownWinHttpText(code)) return known;
    return "WinHTTP error " + std::to_string(code);
  }
  return platform::SystemMessage(code);
}

[[noreturn]] void ThrowLastHttpError() { throw HttpError(WinHttpMessage(::GetLastError())); }

// Milliseconds from a whole positive number of seconds in the environment, or `fallback`.
int TimeoutMs(const char* name, int fallback_seconds) {
  int seconds = SecondsFromEnv(name, fallback_seconds);
  if (seconds < 1) seconds = 1;
  return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

// The request target as sent: bytes outside printable ASCII and blanks percent-encoded
// from UTF-8, everything else (an existing "%XX" included) unchanged.
std::wstring EncodeTarget(const std::wstring& target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = Narrow(target);
  std::wstring out;
  for (unsigned char c : bytes) {
    if (c <= 0x20 || c >= 0x7F) {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// A redirect's Location resolved against the address that answered with it.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  const size_t authority_end = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, authority_end);
  if (StartsWithNoCase(location, "//")) return base.substr(0, scheme_end + 1) + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  // Relative to the folder of the base path (query and fragment dropped).
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const HttpOptions& options) {
    // The system's automatic proxy (Windows 8.1 and later), else the WinHTTP default.
    session_.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_)
      session_.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) ThrowLastHttpError();
    const int connect_ms = TimeoutMs("UPDATENORV_CONNECT_TIMEOUT", options.connect_timeout_seconds);
    const int stall_ms = TimeoutMs("UPDATENORV_STALL_TIMEOUT", options.stall_timeout_seconds);
    if (!::WinHttpSetTimeouts(session_.get(), /*nResolveTimeout=*/connect_ms,
                              /*nConnectTimeout=*/connect_ms, /*nSendTimeout=*/stall_ms,
                              /*nReceiveTimeout=*/stall_ms))
      ThrowLastHttpError();
    // The wait for the response's headers has a time-out of its own.
    DWORD response_ms = static_cast<DWORD>(stall_ms);
    ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                       sizeof response_ms);
    // Redirects are followed by Get itself, as on the other systems, so that every hop is
    // checked (never from HTTPS down to HTTP) and counted.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  }

  int Get(const std::string& url, Sink& sink, const ProgressFn& progress) override {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      std::string location;
      const DWORD status = Perform(current, sink, progress, location);
      if (!IsRedirectStatus(status) || location.empty()) return static_cast<int>(status);
      if (redirects == kMaxRedirects)
        throw HttpError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      const std::string target = ResolveLocation(current, location);
      if (IsHttps(current) && !IsHttps(target))
        throw HttpError("Redirect from HTTPS to " + target + " refused");
      current = target;
    }
  }

 private:
  // The connection handle for host:port, kept while requests go to the same server.
  HINTERNET Connect(const std::wstring& host, INTERNET_PORT port) {
    if (!connection_ || host != connected_host_ || port != connected_port_) {
      connection_.reset(::WinHttpConnect(session_.get(), host.c_str(), port, 0));
      if (!connection_) ThrowLastHttpError();
      connected_host_ = host;
      connected_port_ = port;
    }
    return connection_.get();
  }

  // One request without following redirects: its status, and its Location when it is a
  // redirect (whose body is skipped).
  DWORD Perform(const std::string& url, Sink& sink, const ProgressFn& progress,
                std::string& location) {
    const std::wstring wide_url = Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts))
      ThrowLastHttpError();
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      throw HttpError(WinHttpMessage(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target = target.substr(0, target.find(L'#'));  // a fragment is never sent
    if (target.empty() || target[0] != L'/') target.insert(0, 1, L'/');
    target = EncodeTarget(target);

    ScopedHInternet request(::WinHttpOpenRequest(
        Connect(host, parts.nPort), L"GET", target.c_str(), /*pwszVersion=*/nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE | (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)));
    if (!request) ThrowLastHttpError();
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                       sizeof no_redirects);

    // The connection is made by the send: its failures name the server.
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, /*dwTotalLength=*/0, /*dwContext=*/0)) {
      const DWORD code = ::GetLastError();
      throw HttpError("Failed to connect to " + Narrow(host) + " port " + std::to_string(parts.nPort) +
                      ": " + WinHttpMessage(code));
    }
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) ThrowLastHttpError();

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX))
      ThrowLastHttpError();

    if (IsRedirectStatus(status)) {
      location = Header(request.get(), WINHTTP_QUERY_LOCATION);
      const size_t first = location.find_first_not_of(" \t");
      location = first == std::string::npos ? std::string() : location.substr(first);
      while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.pop_back();
      if (!location.empty()) {
        Drain(request.get());  // leaves the connection fit for the next hop
        return status;
      }
    }

    int64_t total = -1;
    const std::string length = Header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    if (!length.empty()) {
      int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
      if (ec == std::errc() && ptr == length.data() + length.size() && value >= 0) total = value;
    }

    std::vector<char> buffer(kReadChunk);
    int64_t received = 0;
    for (;;) {
      // What has arrived, at most a buffer: a read of more could wait for the rest.
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.get(), &available)) ThrowLastHttpError();
      if (available == 0) break;
      DWORD read = 0;
      if (!::WinHttpReadData(request.get(), buffer.data(), std::min(available, kReadChunk), &read))
        ThrowLastHttpError();
      if (read == 0) break;
      sink.Write(buffer.data(), read);
      received += read;
      if (progress) progress(received, total);
    }
    if (total >= 0 && received < total)
      throw HttpError("Transfer closed with " + std::to_string(total - received) +
                      " bytes remaining to read");
    return status;
  }

  // A header's text, empty when the response has none.
  static std::string Header(HINTERNET request, DWORD query) {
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

  static void Drain(HINTERNET request) {
    char buffer[4096];
    DWORD read = 0;
    while (::WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) {
    }
  }

  ScopedHInternet session_;
  ScopedHInternet connection_;
  std::wstring connected_host_;
  INTERNET_PORT connected_port_ = 0;
};

}  // namespace

std::unique_ptr<HttpClient> CreateHttpClient(const HttpOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace norv::http

// The rules of the HTTP client, the same on every system: addresses, redirects, time-outs,
// limits and messages. The per-system transports below it do one request each.
#include "http/http_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/ascii.h"
#include "http/http_transport.h"
#include "platform/env.h"

namespace norv::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
// The body of a redirect is read and dropped up to this size, so that its connection can
// serve the next hop; past it the connection is given up.
constexpr int64_t kMaxSkippedBody = 1 << 20;

// A whole positive number from the environment variable `name`, or `fallback`.
int64_t NumberFromEnv(const char* name, int64_t fallback) {
  const auto text = platform::GetEnv(name);
  if (!text) return fallback;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The text must be a number to its very end: "10s", " 10", "0" and a value too large for int64_t
  // all give the fallback, so a variable cannot switch a limit off with 0.
  if (ec != std::errc() || ptr != end || value < 1) return fallback;
  return value;
}

int SecondsFromEnv(const char* name, int fallback) {
  const int64_t value = NumberFromEnv(name, fallback);
  // Capped before the narrowing to int; the cap also keeps connect_seconds * 2 + 5 in OnTick
  // within int.
  return value > 1000000 ? 1000000 : static_cast<int>(value);
}

// --- Messages ----------------------------------------------------------------------------

std::string Message(const std::string& url, const std::string& reason) {
  return "Не удалось получить " + url + ": " + reason;
}

[[noreturn]] void Fail(HttpErrorKind kind, const std::string& url, const std::string& reason,
                       const std::string& detail = {}) {
  throw HttpError(kind, Message(url, reason), detail, reason);
}

// The plain words for a failure of the transport.
std::string Reason(HttpErrorKind kind, HopCause cause, int timeout_seconds) {
  // The cause is the more exact of the two, so it goes first; only kUnknown falls through to the
  // general words for the kind.
  switch (cause) {
    case HopCause::kNameNotFound: return "имя сервера не найдено (проверьте адрес и подключение к сети)";
    case HopCause::kRefused: return "сервер не принял соединение (на этом порту нет веб-сервера)";
    case HopCause::kUnreachable: return "сервер недоступен (нет подключения к сети)";
    case HopCause::kCertificate: return "сертификат сервера не принят";
    case HopCause::kNoTlsHandshake:
      return "защищённое соединение не установлено (возможно, на этом порту сервер работает без HTTPS)";
    case HopCause::kUnknown: break;
  }
  switch (kind) {
    case HttpErrorKind::kConnect: return "нет соединения с сервером";
    case HttpErrorKind::kTimeout:
      return "сервер не ответил за " + std::to_string(timeout_seconds) + " с";
    case HttpErrorKind::kTls: return "защищённое соединение не установлено";
    case HttpErrorKind::kBroken: return "соединение прервано";
    case HttpErrorKind::kTooLarge: return "ответ больше допустимого размера";
    case HttpErrorKind::kTooSlow: return "передача слишком медленная";
    case HttpErrorKind::kRedirect: return "перенаправление не выполнено";
    case HttpErrorKind::kBadUrl: return "неверный адрес";
    case HttpErrorKind::kCancelled: return "запрос отменён";
    case HttpErrorKind::kBadRange: return "сервер прислал не ту часть файла, что была запрошена";
    case HttpErrorKind::kOther: break;
  }
  return "запрос не выполнен";
}

// --- Addresses ---------------------------------------------------------------------------

bool MustEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes what may not stand in a request line but leaves valid escapes alone: "/a b%20c%zz"
// becomes "/a%20b%20c%25zz". Encoding the result again changes nothing, which redirects need, as
// their targets are built from an already encoded base and parsed once more.
std::string EncodeTarget(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    const bool escape_start = c == '%' && i + 2 < target.size() &&
                              HexValue(target[i + 1]) >= 0 && HexValue(target[i + 2]) >= 0;
    if ((c == '%' && !escape_start) || MustEscape(c)) {
      out += '%';
      out += HexDigit(c >> 4);
      out += HexDigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Why `text` is no address the client takes, or empty when it is one (then `url` is set).
std::string ParseUrl(const std::string& text, Url& url) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return "адрес должен начинаться с http:// или https://";
  const std::string scheme = AsciiToLower(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return "адрес должен начинаться с http:// или https://";
  url.https = scheme == "https";
  const size_t authority_begin = scheme_end + 3;
  const size_t authority_end = text.find_first_of("/?#", authority_begin);
  const std::string authority = text.substr(
      authority_begin,
      authority_end == std::string::npos ? std::string::npos : authority_end - authority_begin);
  // Without this check "user:pw@host" would be cut at its first colon and give the host "user".
  if (authority.find('@') != std::string::npos) return "имя пользователя в адресе не допускается";
  std::string port_text;
  // Colons inside brackets belong to an IPv6 address, so the port is looked for only after the
  // "]": "[::1]:8080" gives the host "::1", without brackets, and port 8080.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return "неверное имя сервера";
    url.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "неверное имя сервера";
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    const size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return "в адресе нет имени сервера";
  for (const unsigned char c : url.host)
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '\\') return "неверное имя сервера";
  url.port = url.https ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 1 || port > 65535)
      return "неверный номер порта";
    url.port = port;
  }
  std::string target =
      authority_end == std::string::npos ? std::string() : text.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') target.insert(0, 1, '/');
  url.target = EncodeTarget(target);
  // Must end in exactly url.target, since ResolveLocation finds the origin by cutting that many
  // characters off the end.
  url.text = scheme + "://" + authority + url.target;
  return {};
}

// "a/b/../c/./d" -> "a/c/d", for a path that starts with '/'.
std::string RemoveDotSegments(const std::string& path) {
  std::deque<std::string> segments;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? slash : slash - start);
    const bool last = slash == std::string::npos;
    // A ".." at the root has nothing to pop and is dropped: "/../a" gives "/a". When the path ends
    // in a dot segment, an empty last segment keeps the closing slash, so "/a/b/.." gives "/a/"
    // and not "/a".
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// A Location value resolved against the address that answered with it.
std::string ResolveLocation(const Url& base, const std::string& location) {
  const size_t colon = location.find(':');
  // A scheme needs a colon ahead of any "/", "?" or "#"; in "/a?t=1:2" the colon comes later, so
  // that is a path. Other schemes are returned as well, and Get refuses them when ParseUrl does.
  if (colon != std::string::npos && colon < location.find_first_of("/?#")) return location;
  const std::string scheme = base.https ? "https:" : "http:";
  if (location.rfind("//", 0) == 0) return scheme + location;
  const std::string origin = base.text.substr(0, base.text.size() - base.target.size());
  const std::string path = base.target.substr(0, base.target.find('?'));
  if (location.empty()) return base.text;
  if (location[0] == '?') return origin + path + location;
  const std::string joined =
      location[0] == '/' ? location : path.substr(0, path.rfind('/') + 1) + location;
  // Dots are resolved in the path only; "../" inside a query is data and must reach the server
  // unchanged.
  const size_t query = joined.find('?');
  return origin + RemoveDotSegments(joined.substr(0, query)) +
         (query == std::string::npos ? "" : joined.substr(query));
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool IsRedirectStatus(int status) { return status >= 300 && status < 400 && status != 304; }

// A validator as a header may carry it: bounded, and plain ASCII text (a CR or LF would
// start a header of the server's choosing in the next request; other bytes would read
// differently through each library).
bool UsableValidator(const std::string& value) {
  if (value.size() > kMaxValidatorBytes) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t';
  });
}

// An unusable value is dropped whole, since a shortened one would no longer match the server's.
// Trimming comes first, or a trailing line break would reject a good value.
std::string ValidatorOrNothing(const std::string& value) {
  const std::string trimmed = Trim(value);
  return UsableValidator(trimmed) ? trimmed : std::string();
}

// "bytes 10-99/100" (or ".../*"); nothing when the value does not read so.
std::optional<ContentRange> ParseContentRange(const std::string& value) {
  const std::string text = Trim(value);
  if (!StartsWithIgnoringAsciiCase(text, "bytes ")) return std::nullopt;
  const char* p = text.data() + 6;
  const char* end = text.data() + text.size();
  while (p < end && *p == ' ') ++p;
  ContentRange range;
  auto number = [&](int64_t& out) {
    const auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || out < 0) return false;
    p = next;
    return true;
  };
  if (!number(range.first) || p == end || *p++ != '-' || !number(range.last) || p == end || *p++ != '/')
    return std::nullopt;
  // A total of "*" is kept as -1. A known total must exceed the last offset, which counts from 0:
  // "10-99/100" passes and "10-99/99" does not.
  if (p + 1 == end && *p == '*') {
    range.total = -1;
  } else if (!number(range.total) || p != end || range.last >= range.total) {
    return std::nullopt;
  }
  if (range.last < range.first) return std::nullopt;
  return range;
}

// Thrown out of a hop whose redirect body is too long to drain: the hop is done.
struct SkipRestOfHop {};

// --- One request, over its hops ----------------------------------------------------------

struct Limits {
  int connect_seconds;
  int stall_seconds;
  int64_t max_body_bytes;
  int64_t low_speed_bytes;
  int low_speed_seconds;
  // For the whole request with all its redirects; 0 for none.
  int deadline_seconds;
  int64_t range_first;  // -1: the whole body was asked for
  int64_t range_last;
};

// Receives what the transport reports for one Get, over all its hops: it passes the final answer
// to the sink, drops redirect bodies and applies the limits. Its methods stop a hop by throwing:
// the HttpError from Fail ends the whole Get, SkipRestOfHop only the hop. received_, total_ and
// start_ span the hops, while StartHop resets the state of a single one.
class Request final : public HopReceiver {
 public:
  Request(Sink& sink, const ProgressFn& progress, const Limits& limits)
      : sink_(sink), progress_(progress), limits_(limits), start_(Clock::now()) {}

  // Must precede each Perform. hop_bytes_ and last_activity_ are not reset here: OnActivity sets
  // both at the first activity, and until then request_sent_ is false and nothing reads them.
  void StartHop(const std::string& url) {
    url_ = url;
    status_ = 0;
    location_.clear();
    validators_ = {};
    redirect_ = false;
    request_sent_ = false;
    hop_start_ = Clock::now();
    skipped_ = 0;
    samples_.clear();
  }

  const std::string& url() const { return url_; }
  int status() const { return status_; }
  bool redirect() const { return redirect_; }
  const std::string& location() const { return location_; }
  const ResponseValidators& validators() const { return validators_; }
  bool request_sent() const { return request_sent_; }
  bool multiplexed() const { return multiplexed_; }

  void OnActivity() override {
    const auto now = Clock::now();
    // The first activity of a hop marks the request as sent and ends the connecting phase for
    // OnTick. The sample of 0 bytes taken here starts the speed window, so that time spent
    // connecting does not count as slow transfer.
    if (!request_sent_) {
      request_sent_ = true;
      samples_.push_back({now, hop_bytes_ = 0});
    }
    last_activity_ = now;
  }

  void OnResponse(const HopResponse& response) override {
    OnActivity();
    multiplexed_ = response.multiplexed;
    status_ = response.status;
    location_ = Trim(response.location);
    // A 3xx status without a Location leads nowhere, so it is treated as a final answer and goes
    // to the sink.
    redirect_ = IsRedirectStatus(status_) && !location_.empty();
    if (redirect_) return;
    validators_.etag = ValidatorOrNothing(response.etag);
    validators_.last_modified = ValidatorOrNothing(response.last_modified);
    const int64_t content_length = response.content_length;
    total_ = content_length;
    // Refuses a declared length before the sink sees anything. An unknown length is negative and
    // passes here; OnBody then counts the bytes as they come.
    if (limits_.max_body_bytes >= 0 && content_length > limits_.max_body_bytes) TooLarge();
    ResponseStart start;
    start.status = status_;
    start.validators = validators_;
    // AskedRange throws for a wrong part, so it has to run before sink_.Start. A server that
    // ignores the range and answers 200 is let through with start.range not set, and the sink has
    // to tell the two apart.
    if (status_ == 206 && limits_.range_first >= 0) start.range = AskedRange(response);
    sink_.Start(start);
    Progress();
  }

  void OnBody(const char* data, size_t size) override {
    OnActivity();
    hop_bytes_ += static_cast<int64_t>(size);
    // Bytes of a redirect, or ahead of any response, do not reach the sink. They do count in
    // hop_bytes_, so a slow redirect body still meets the speed limit.
    if (redirect_ || status_ == 0) {
      skipped_ += static_cast<int64_t>(size);
      if (skipped_ > kMaxSkippedBody) throw SkipRestOfHop{};
      return;
    }
    bool too_large = false;
    // The sink gets the bytes up to the limit before the failure: with a limit of 100 and 90
    // received, a piece of 30 writes 10 and then fails. A body of exactly 100 passes.
    if (limits_.max_body_bytes >= 0 &&
        static_cast<int64_t>(size) > limits_.max_body_bytes - received_) {
      size = static_cast<size_t>(limits_.max_body_bytes - received_);
      too_large = true;
    }
    if (size > 0) {
      sink_.Write(data, size);
      received_ += static_cast<int64_t>(size);
    }
    if (too_large) TooLarge();
    Progress();
  }

  // The time limits are checked only here, so they depend on the transport calling this while no
  // data arrives. The deadline counts from the start of the Get, the others from the current hop
  // or its last activity.
  void OnTick() override {
    const auto now = Clock::now();
    if (limits_.deadline_seconds > 0 && now - start_ >= std::chrono::seconds(limits_.deadline_seconds))
      Fail(HttpErrorKind::kTimeout, url_,
           "запрос не завершился за " + std::to_string(limits_.deadline_seconds) + " с");
    // The library times name lookup, connecting and the secure handshake itself; this only
    // backs it up, so that a request that never goes out cannot hold the caller for ever.
    const int connect_backstop = limits_.connect_seconds * 2 + 5;
    if (!request_sent_ && now - hop_start_ >= std::chrono::seconds(connect_backstop))
      Fail(HttpErrorKind::kTimeout, url_,
           "соединение с сервером не установлено за " + std::to_string(connect_backstop) + " с");
    if (request_sent_) {
      if (now - last_activity_ >= std::chrono::seconds(limits_.stall_seconds))
        Fail(HttpErrorKind::kTimeout, url_, Reason(HttpErrorKind::kTimeout, HopCause::kUnknown, limits_.stall_seconds));
      CheckSpeed(now);
    }
    // Reported even when nothing has arrived, so that a progress function that throws to cancel
    // gets its chance during a stall.
    Progress();
  }

 private:
  struct Sample {
    Clock::time_point when;
    int64_t bytes;
  };

  // Fewer than low_speed_bytes per second over the last low_speed_seconds.
  void CheckSpeed(Clock::time_point now) {
    if (limits_.low_speed_bytes <= 0 || limits_.low_speed_seconds <= 0) return;
    const auto window = std::chrono::seconds(limits_.low_speed_seconds);
    // The front sample is kept as the newest one at least a window old, which is why the loop
    // below looks at the second: with a window of 30 s and samples at 0, 10 and 20 s, a tick at 41
    // s drops the one at 0 and measures from 10.
    samples_.push_back({now, hop_bytes_});
    while (samples_.size() > 1 && samples_[1].when <= now - window) samples_.pop_front();
    if (samples_.front().when > now - window) return;  // not that long yet
    if (hop_bytes_ - samples_.front().bytes < limits_.low_speed_bytes * limits_.low_speed_seconds)
      Fail(HttpErrorKind::kTooSlow, url_,
           "передача слишком медленная: меньше " + std::to_string(limits_.low_speed_bytes) +
               " байт/с за " + std::to_string(limits_.low_speed_seconds) + " с");
  }

  // The part a 206 answer carries, when it is exactly the one asked for; fails otherwise,
  // so that no byte of another part can land where the asked one belongs.
  ContentRange AskedRange(const HopResponse& response) const {
    const std::optional<ContentRange> range = ParseContentRange(response.content_range);
    const bool to_end = limits_.range_last < 0;
    // For a request from 100 to the end, "bytes 100-199/200" with a length of 100 passes, while
    // "bytes 100-149/200" is refused as ending early. A request with a fixed last byte must get
    // exactly that one, so a part cut short by the end of the file is refused too. An unknown
    // length is let through.
    const bool exact =
        range && !response.encoded && range->first == limits_.range_first &&
        (to_end ? range->total < 0 || range->last == range->total - 1 : range->last == limits_.range_last) &&
        (response.content_length < 0 || response.content_length == range->last - range->first + 1);
    if (!exact)
      Fail(HttpErrorKind::kBadRange, url_, Reason(HttpErrorKind::kBadRange, HopCause::kUnknown, 0),
           "Range: bytes=" + std::to_string(limits_.range_first) + "-" +
               (to_end ? std::string() : std::to_string(limits_.range_last)) + ", Content-Range: " +
               (response.content_range.empty() ? std::string("(none)") : ValidatorOrNothing(response.content_range)) +
               (response.encoded ? ", encoded" : ""));
    return *range;
  }

  [[noreturn]] void TooLarge() const {
    Fail(HttpErrorKind::kTooLarge, url_,
         "ответ больше допустимого размера (" + std::to_string(limits_.max_body_bytes) + " байт)");
  }

  void Progress() {
    if (progress_) progress_(received_, total_);
  }

  Sink& sink_;
  const ProgressFn& progress_;
  const Limits limits_;
  const Clock::time_point start_;
  int64_t received_ = 0;
  int64_t total_ = -1;

  std::string url_;
  int status_ = 0;
  std::string location_;
  ResponseValidators validators_;
  bool redirect_ = false;
  bool request_sent_ = false;
  // Meaningful only once request_sent_ is true.
  Clock::time_point last_activity_;
  Clock::time_point hop_start_;  // when the current hop began
  bool multiplexed_ = false;
  int64_t hop_bytes_ = 0;
  int64_t skipped_ = 0;
  std::deque<Sample> samples_;
};

TransportOptions TransportOptionsOf(const HttpOptions& options) {
  TransportOptions transport;
  transport.connect_timeout_seconds = SecondsFromEnv("UPDATENORV_CONNECT_TIMEOUT", options.connect_timeout_seconds);
  transport.stall_timeout_seconds = SecondsFromEnv("UPDATENORV_STALL_TIMEOUT", options.stall_timeout_seconds);
  return transport;
}

// Follows redirects on top of a Transport that does one request per call and is kept from one Get
// to the next. multiplexed_ changes during Get without a lock, so a client serves one thread at a
// time; ClientPool hands each one to a single taker.
class Client final : public HttpClient {
 public:
  explicit Client(const TransportOptions& transport)
      : connect_seconds_(transport.connect_timeout_seconds),
        stall_seconds_(transport.stall_timeout_seconds) {
    try {
      transport_ = CreateTransport(transport);
    } catch (const HopFailure& failure) {
      throw HttpError(failure.kind, "Не удалось подготовить HTTP-клиент", failure.detail);
    }
  }

  bool Multiplexed() const override { return multiplexed_; }

  int Get(const std::string& url, Sink& sink, const ProgressFn& progress,
          const RequestOptions& options) override {
    Limits limits{};
    limits.connect_seconds = connect_seconds_;
    limits.stall_seconds = stall_seconds_;
    limits.max_body_bytes = options.max_body_bytes;
    limits.low_speed_bytes = NumberFromEnv("UPDATENORV_LOW_SPEED_LIMIT", options.low_speed_bytes);
    limits.low_speed_seconds = SecondsFromEnv("UPDATENORV_LOW_SPEED_TIME", options.low_speed_seconds);
    // The variable can change a deadline but not introduce one: with none in the options it is not
    // read.
    limits.deadline_seconds = options.deadline_seconds > 0
                                  ? SecondsFromEnv("UPDATENORV_DEADLINE", options.deadline_seconds)
                                  : 0;

    Url current;
    if (const std::string why = ParseUrl(url, current); !why.empty())
      Fail(HttpErrorKind::kBadUrl, url, "неверный адрес: " + why);
    // The same request fields go with every hop, so a range or a validator also reaches the
    // address redirected to.
    HopRequest asked;
    asked.revalidate = options.revalidate;
    if (UsableValidator(options.if_none_match)) asked.if_none_match = options.if_none_match;
    if (UsableValidator(options.if_modified_since)) asked.if_modified_since = options.if_modified_since;
    limits.range_first = limits.range_last = -1;
    if (options.range_first >= 0) {
      if (options.range_last >= 0 && options.range_last < options.range_first)
        Fail(HttpErrorKind::kBadUrl, url, "неверный диапазон байт");
      limits.range_first = options.range_first;
      limits.range_last = options.range_last;
      // Offsets count from 0 and include the last: 100 and 199 give "bytes=100-199", 100 and -1
      // give "bytes=100-".
      asked.range = "bytes=" + std::to_string(options.range_first) + "-" +
                    (options.range_last >= 0 ? std::to_string(options.range_last) : std::string());
      if (!options.if_range.empty() && UsableValidator(options.if_range)) asked.if_range = options.if_range;
    }
    // Emptied before the first hop, so that a failure from here on does not leave the values of an
    // earlier request.
    if (options.validators_out) *options.validators_out = {};
    Request request(sink, progress, limits);
    std::string shown = url;  // as the caller wrote it, in messages
    for (int redirects = 0;; ++redirects) {
      request.StartHop(shown);
      try {
        // An HttpError from the receiver passes through to the caller. After SkipRestOfHop the
        // loop goes on below, as the redirect's status and location are already known.
        transport_->Perform(current, asked, request);
      } catch (const HopFailure& failure) {
        const int seconds = request.request_sent() ? stall_seconds_ : connect_seconds_;
        Fail(failure.kind, shown, Reason(failure.kind, failure.cause, seconds), failure.detail);
      } catch (const SkipRestOfHop&) {
      }
      multiplexed_ = request.multiplexed();
      if (!request.redirect()) {
        if (options.validators_out) *options.validators_out = request.validators();
        return request.status();
      }
      // Reached with the sixth redirect: five are followed, so one Get sends at most six requests.
      if (redirects == kMaxRedirects)
        Fail(HttpErrorKind::kRedirect, shown,
             "больше " + std::to_string(kMaxRedirects) + " перенаправлений");
      const std::string target = ResolveLocation(current, request.location());
      Url next;
      if (!ParseUrl(target, next).empty())
        Fail(HttpErrorKind::kRedirect, shown, "перенаправление на недопустимый адрес " + target);
      // A step down from HTTPS would send the rest of the exchange unencrypted. HTTP to HTTPS is
      // allowed.
      if (current.https && !next.https)
        Fail(HttpErrorKind::kRedirect, shown,
             "перенаправление с HTTPS на HTTP отклонено (" + target + ")");
      current = next;
      shown = next.text;
    }
  }

 private:
  const int connect_seconds_;
  const int stall_seconds_;
  bool multiplexed_ = false;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

std::string StatusMessage(const std::string& url, int status) {
  return Message(url, "сервер ответил с кодом " + std::to_string(status));
}

std::unique_ptr<HttpClient> CreateHttpClient(const HttpOptions& options,
                                             std::shared_ptr<ConnectionGroup> group) {
  TransportOptions transport = TransportOptionsOf(options);
  transport.group = std::move(group);
  return std::make_unique<Client>(transport);
}

std::shared_ptr<ConnectionGroup> CreateConnectionGroup(const HttpOptions& options) {
  try {
    return CreateTransportGroup(TransportOptionsOf(options));
  } catch (const HopFailure& failure) {
    throw HttpError(failure.kind, "Не удалось подготовить HTTP-клиент", failure.detail);
  }
}

ClientPool::ClientPool(const HttpOptions& options)
    : options_(options), group_(CreateConnectionGroup(options)) {}

// parallel_ ends up between 1 and 64. window_ and streams_ are computed from it, so it must stay
// declared before them. A window smaller than parallel_ would leave workers idle, so 8 workers
// with a window of 4 get 8.
ParallelGet::ParallelGet(const HttpOptions& options, int parallel, int window)
    : options_(options),
      parallel_(static_cast<int>(std::min<int64_t>(NumberFromEnv("UPDATENORV_PARALLEL", parallel < 1 ? 1 : parallel), 64))),
      window_(static_cast<size_t>(std::max(window, parallel_))),
      streams_(static_cast<int>(std::clamp<int64_t>(NumberFromEnv("UPDATENORV_STREAMS", kStreams), parallel_, 128))) {}

std::unique_ptr<HttpClient> ClientPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The client given back last goes out first. A new one is made after the lock is released, so
    // that its set-up does not hold up other threads.
    if (!kept_.empty()) {
      std::unique_ptr<HttpClient> client = std::move(kept_.back());
      kept_.pop_back();
      return client;
    }
  }
  return CreateHttpClient(options_, group_);
}

void ClientPool::Give(std::unique_ptr<HttpClient> client) {
  // A worker that got no transfer, or lost its client to an error, gives back null.
  if (!client) return;
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.push_back(std::move(client));
}

// Transfers already started run on and are still reported; the return value is how many there are.
// The notification wakes waiting workers, which then leave, and Report, which may have nothing
// left to wait for.
size_t ParallelGet::StopStarting() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_starting_ = true;
  changed_.notify_all();
  return started_;
}

// One Run: the transfers, the workers that carry them, and what they have finished.
// Guarded by the owner's mutex_, like its started_ (the next transfer to start) and
// stop_starting_. The transfers are made on the thread of Run, only as far ahead as they
// may start, and dropped once reported: a run of a million costs what its window holds.
class ParallelGet::Batch {
 public:
  Batch(ParallelGet& owner, size_t count, const TransferMaker& make)
      : owner_(owner), count_(count), make_(make), ended_(count) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.started_ = 0;
    window_ = owner_.window_;
  }
  ~Batch() { Stop(); }

  void Start(ClientPool& pool) {
    pool_ = &pool;
    wanted_workers_ = static_cast<size_t>(owner_.parallel_);
    MakeAhead();
    AddWorkers();
  }

  // Reports each finished transfer through its `done`, on this thread, until all are
  // reported (or all that started before StopStarting).
  void Report(const std::function<void()>& tick) {
    size_t reported = 0;
    auto last_tick = Clock::now();
    for (;;) {
      std::deque<Finished> finished;
      {
        std::unique_lock<std::mutex> lock(owner_.mutex_);
        auto all_reported = [&] {
          return reported == count_ || (owner_.stop_starting_ && reported == owner_.started_);
        };
        if (all_reported() && finished_.empty()) return;
        owner_.changed_.wait_for(lock, std::chrono::milliseconds(kTickMilliseconds / 2),
                                 [&] { return !finished_.empty() || all_reported(); });
        finished.swap(finished_);
      }
      for (Finished& f : finished) {
        ++reported;
        Live& live = At(f.index);
        if (live.transfer.done) live.transfer.done(f.status, f.error);
        Drop(f.index);
      }
      MakeAhead();
      AddWorkers();
      if (tick && Clock::now() - last_tick >= std::chrono::milliseconds(kTickMilliseconds / 2)) {
        last_tick = Clock::now();
        tick();
      }
    }
  }

  // Abandons what is in flight and waits for the workers.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      cancelled_ = true;
      owner_.changed_.notify_all();  // workers waiting for the window
    }
    // Joined without the lock, which the workers need in order to see cancelled_ and leave. A
    // transfer in flight stops at its next progress call.
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

 private:
  struct Finished {
    size_t index;
    int status;
    // Null when the transfer and its `finish` went through; a status such as 404 is no error here.
    std::exception_ptr error;
  };
  struct Cancelled {};
  struct Live {
    Transfer transfer;
    bool reported = false;
  };

  // The transfer `index` among those made and not dropped (under the mutex, or on the
  // thread of Run, which alone adds and drops).
  Live& At(size_t index) { return live_[index - live_base_]; }

  // Makes the transfers that may start next: up to the window past the first unended one.
  // A deque keeps the places of those made before while more are added.
  void MakeAhead() {
    size_t until, made;
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      until = std::min(count_, first_unended_ + window_);
      made = made_;
    }
    if (made >= until) return;
    std::deque<Live> fresh;
    for (size_t i = made; i < until; ++i) fresh.push_back(Live{make_(i)});
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    for (Live& live : fresh) live_.push_back(std::move(live));
    made_ = until;
    owner_.changed_.notify_all();
  }

  // A reported transfer is done with; those at the front go.
  void Drop(size_t index) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    At(index).reported = true;
    while (!live_.empty() && live_.front().reported) {
      live_.pop_front();
      ++live_base_;
    }
  }

  // Up to the number of workers wanted, on the thread of Run (which alone starts and joins
  // them), never more than there are transfers.
  void AddWorkers() {
    size_t wanted;
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      wanted = std::min(wanted_workers_, count_);
    }
    while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
  }

  // A server that multiplexes takes many requests on one connection: as many workers as
  // streams then, each waiting on its own stream, and a window wide enough for them.
  void UseStreams() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    const size_t streams = static_cast<size_t>(owner_.streams_);
    if (wanted_workers_ >= streams) return;
    wanted_workers_ = streams;
    // Without a wider window the added workers would wait in TakeNext with nothing to start.
    window_ = std::max(window_, streams);
    owner_.changed_.notify_all();
  }

  // Each worker keeps its client, and so its connection, for the transfers it takes.
  void Work() {
    std::unique_ptr<HttpClient> client;
    size_t index;
    Transfer* t;
    while (TakeNext(index, t)) {
      Finished result{index, 0, nullptr};
      try {
        if (!t->url.empty()) {  // an empty one has nothing to fetch: reported as it is
          if (!client) client = pool_->Take();
          result.status = Fetch(*client, *t);
          if (client->Multiplexed()) UseStreams();
        }
      } catch (const Cancelled&) {
        return;
      } catch (...) {
        result.error = std::current_exception();
        client.reset();  // its connection may be in any state
      }
      Finish(std::move(result), *t);
    }
    pool_->Give(std::move(client));
  }

  // The next transfer to start, not too far ahead of the first one still running; false
  // when there is none to start.
  bool TakeNext(size_t& index, Transfer*& t) {
    std::unique_lock<std::mutex> lock(owner_.mutex_);
    owner_.changed_.wait(lock, [&] {
      return cancelled_ || owner_.stop_starting_ || owner_.started_ == count_ ||
             (owner_.started_ < first_unended_ + window_ && owner_.started_ < made_);
    });
    if (cancelled_ || owner_.stop_starting_ || owner_.started_ == count_) return false;
    index = owner_.started_++;
    t = &At(index).transfer;
    return true;
  }

  int Fetch(HttpClient& client, const Transfer& t) {
    return client.Get(
        t.url, *t.sink,
        [this](int64_t, int64_t) {
          // Runs at every progress report, those of OnTick included, so cancelling works even
          // while the server is silent.
          std::lock_guard<std::mutex> lock(owner_.mutex_);
          if (cancelled_) throw Cancelled{};
        },
        t.options);
  }

  void Finish(Finished result, const Transfer& t) {
    if (!result.error && t.finish && !t.url.empty()) {
      try {
        t.finish(result.status);
      } catch (...) {
        result.error = std::current_exception();
      }
    }
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    ended_[result.index] = true;
    while (first_unended_ < count_ && ended_[first_unended_]) ++first_unended_;
    finished_.push_back(std::move(result));
    owner_.changed_.notify_all();
  }

  ParallelGet& owner_;
  const size_t count_;
  const TransferMaker& make_;
  ClientPool* pool_ = nullptr;
  std::vector<std::thread> workers_;
  bool cancelled_ = false;
  std::deque<Finished> finished_;
  std::vector<bool> ended_;  // per transfer: a bit each
  size_t first_unended_ = 0;
  size_t wanted_workers_ = 0;  // guarded by the owner's mutex, as are the fields above
  size_t window_ = 0;
  std::deque<Live> live_;  // made, not yet reported: from live_base_ to made_
  size_t live_base_ = 0;
  size_t made_ = 0;
};

void ParallelGet::Run(std::vector<Transfer> transfers, const std::function<void()>& tick) {
  Run(transfers.size(), [&transfers](size_t i) { return std::move(transfers[i]); }, tick);
}

void ParallelGet::Run(size_t count, const TransferMaker& make, const std::function<void()>& tick) {
  // Without a caller's pool, the run's own: its clients share one connection group.
  std::optional<ClientPool> own_pool;
  ClientPool& pool = pool_ ? *pool_ : own_pool.emplace(options_);
  Batch batch(*this, count, make);
  batch.Start(pool);
  batch.Report(tick);  // what `done`, `make` or `tick` throws stops the batch on its way out
}

}  // namespace norv::http

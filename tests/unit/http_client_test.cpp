// The HTTP client's contract against a real server on 127.0.0.1 (the fault server of the
// tests), built for every system: libcurl on Linux, WinHTTP under Wine. Cases that only one
// library can meet say so and skip on the other.
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_server.h"
#include "support/fault_server_socket.h"
#include "support/test_support.h"
#include "support/test_support.h"

namespace norv::http {
namespace {

using test::FaultServer;
using test::ScopedEnv;
using test::TempDir;
using Clock = std::chrono::steady_clock;

class StringSink : public Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Every byte value, NUL first, over many reads' worth of data.
std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return body;
}

// The HttpError that `get` throws; fails the test when none is thrown.
template <typename Get>
std::optional<HttpError> ErrorOf(Get get) {
  try {
    get();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError";
  return std::nullopt;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Served at /body.bin, large enough to arrive in many pieces.
  const std::string body_ = BinaryBody(300 * 1000);
  TempDir root_;

  void SetUp() override { test::WriteFile(root_ / "body.bin", body_); }
};

// --- Answers as the server sent them -------------------------------------------------------

TEST_F(HttpClientTest, StatusAndBodyAsTheServerSentThem) {
  FaultServer server(root_.path(), R"({
    "/VERSION.XML": {"status": 500, "body": "boom"},
    "/gone": {"status": 410, "body": ""},
    "/no-length": {"body_file": "body.bin", "no_length": true},
    "/longer-than-announced": {"body": "0123456789", "length": 4}
  })");
  const struct {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/body.bin", 200, body_},
      {"/missing.bin", 404, "Not found\n"},
      {"/VERSION.XML", 500, "boom"},
      {"/gone", 410, ""},
      {"/no-length", 200, body_},
      // What follows the announced length is no part of the body.
      {"/longer-than-announced", 200, "0123"},
  };
  auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    EXPECT_EQ(client->Get(server.Url(c.path), sink), c.status);
    EXPECT_TRUE(sink.bytes == c.body) << sink.bytes.size() << " bytes";
  }
  EXPECT_EQ(server.Count("/body.bin"), 1);
  EXPECT_EQ(server.RequestHeader(0, "User-Agent"), "UpdateNorv/1.0");
}

// --- Conditional requests ----------------------------------------------------------------

// The validators of a kept copy go out as If-None-Match / If-Modified-Since; a server whose
// file has not changed answers 304 with no body, and the client hands the status back like
// any other, with the final response's ETag and Last-Modified, on a connection that stays
// usable.
TEST_F(HttpClientTest, ValidatorsGoOutAndComeBack) {
  const std::string kTag = "\"5f2a-11\"", kTime = "Tue, 03 Mar 2026 10:00:00 GMT";
  FaultServer server(root_.path(), R"({
    "/list.xml": {"body": "the list", "etag": "\"5f2a-11\"", "last_modified": "Tue, 03 Mar 2026 10:00:00 GMT"},
    "/moved.xml": {"redirect": "/list.xml", "headers": {"ETag": "\"of-the-redirect\""}},
    "/plain.xml": {"body": "no validators"}
  })");
  const struct {
    const char* name;
    const char* path;
    std::string if_none_match, if_modified_since;
    bool revalidate;
    int status;
    std::string body;
    ResponseValidators validators;
  } cases[] = {
      {"plain request", "/list.xml", "", "", false, 200, "the list", {kTag, kTime}},
      {"same tag", "/list.xml", kTag, "", false, 304, "", {kTag, kTime}},
      {"other tag", "/list.xml", "\"5f2a-10\"", "", false, 200, "the list", {kTag, kTime}},
      {"same time", "/list.xml", "", kTime, false, 304, "", {kTag, kTime}},
      {"tag decides over time", "/list.xml", "\"old\"", kTime, false, 200, "the list", {kTag, kTime}},
      {"with revalidate", "/list.xml", kTag, kTime, true, 304, "", {kTag, kTime}},
      {"through a redirect", "/moved.xml", kTag, "", false, 304, "", {kTag, kTime}},
      {"none in the answer", "/plain.xml", kTag, "", false, 200, "no validators", {}},
  };
  auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t first = server.Requests().size();
    StringSink sink;
    RequestOptions options;
    options.if_none_match = c.if_none_match;
    options.if_modified_since = c.if_modified_since;
    options.revalidate = c.revalidate;
    ResponseValidators got{"stale", "stale"};  // from an earlier request: replaced
    options.validators_out = &got;
    EXPECT_EQ(client->Get(server.Url(c.path), sink, {}, options), c.status);
    EXPECT_EQ(sink.bytes, c.body);
    EXPECT_EQ(got.etag, c.validators.etag);
    EXPECT_EQ(got.last_modified, c.validators.last_modified);
    // Every hop asks the same way.
    for (size_t i = first; i < server.Requests().size(); ++i) {
      EXPECT_EQ(server.RequestHeader(i, "If-None-Match"), c.if_none_match);
      EXPECT_EQ(server.RequestHeader(i, "If-Modified-Since"), c.if_modified_since);
      EXPECT_EQ(server.RequestHeader(i, "Cache-Control"), c.revalidate ? "no-cache" : "");
    }
  }
  // A 304 ends its answer without closing (Wine's WinHTTP opens a new connection after one).
  if (std::string(BackendName()) == "libcurl") EXPECT_EQ(server.Connections(), 1);
}

// What came from a server is sent back only as a header can carry it: a value with a line
// break (which would add a header of the server's choosing), another control character, a
// byte outside ASCII or more than 1 KiB is not sent; what a server answers past that bound
// is not handed back.
TEST_F(HttpClientTest, ValidatorsThatDoNotFitAHeaderStayHome) {
  const std::string longest(kMaxValidatorBytes, 'a');
  FaultServer server(root_.path(), R"({
    "/long.xml": {"body": "x", "headers": {"ETag": ")" + std::string(kMaxValidatorBytes + 1, 'e') +
                                           R"(", "Last-Modified": "Tue, 03 Mar 2026 10:00:00 GMT"}},
    "/longest.xml": {"body": "x", "headers": {"ETag": ")" + longest + R"("}}
  })");
  auto client = CreateHttpClient();
  const struct {
    const char* name;
    std::string value;
    bool sent;
  } cases[] = {
      {"CR LF", "\"a\"\r\nX-Injected: 1", false},
      {"LF", "\"a\"\nX-Injected: 1", false},
      {"NUL", std::string("\"a\0b\"", 5), false},
      {"UTF-8", "\"caf\xC3\xA9\"", false},
      {"past 1 KiB", std::string(kMaxValidatorBytes + 1, 'a'), false},
      {"exactly 1 KiB", longest, true},
      {"weak tag with a tab", "W/\"a\",\t\"b\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t index = server.Requests().size();
    StringSink sink;
    RequestOptions options;
    options.if_none_match = c.value;
    options.if_modified_since = c.value;
    EXPECT_EQ(client->Get(server.Url("/body.bin"), sink, {}, options), 200);
    EXPECT_EQ(server.RequestHeader(index, "If-None-Match"), c.sent ? c.value : "");
    EXPECT_EQ(server.RequestHeader(index, "If-Modified-Since"), c.sent ? c.value : "");
    EXPECT_EQ(server.RequestHeader(index, "X-Injected"), "");
  }

  StringSink sink;
  ResponseValidators got;
  RequestOptions options;
  options.validators_out = &got;
  EXPECT_EQ(client->Get(server.Url("/long.xml"), sink, {}, options), 200);
  EXPECT_EQ(got.etag, "");
  EXPECT_EQ(got.last_modified, "Tue, 03 Mar 2026 10:00:00 GMT");
  EXPECT_EQ(client->Get(server.Url("/longest.xml"), sink, {}, options), 200);
  EXPECT_EQ(got.etag, longest);
}

// --- Addresses -----------------------------------------------------------------------------

TEST_F(HttpClientTest, TargetIsSentPercentEncodedLeavingEscapesAlone) {
  test::WriteFile(root_ / "\xD0\xB6 1.txt", "zh");  // "ж 1.txt"
  test::WriteFile(root_ / "a b.txt", "ab");
  test::WriteFile(root_ / "100%.txt", "percent");
  test::WriteFile(root_ / "x{y}^.txt", "braces");
  FaultServer server(root_.path());
  const struct {
    const char* path;  // as the caller writes it
    const char* sent;  // as it goes on the wire
    const char* body;
  } cases[] = {
      {"/\xD0\xB6 1.txt?q=1#part", "/%D0%B6%201.txt?q=1", "zh"},
      {"/a%20b.txt", "/a%20b.txt", "ab"},
      {"/a b.txt", "/a%20b.txt", "ab"},
      {"/100%.txt", "/100%25.txt", "percent"},
      {"/x{y}^.txt", "/x%7By%7D%5E.txt", "braces"},
  };
  auto client = CreateHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    EXPECT_EQ(client->Get(server.Url(c.path), sink), 200);
    EXPECT_EQ(sink.bytes, c.body);
    EXPECT_EQ(server.Requests().back(), c.sent);
  }
}

TEST_F(HttpClientTest, AddressesThatAreNoHttpUrlFailBeforeAnyConnection) {
  FaultServer server(root_.path());
  const std::string port = std::to_string(server.port());
  // "/" alone is the update URL when none is configured.
  for (const std::string& url : {std::string("/VERSION.XML"), "ftp://127.0.0.1:" + port + "/VERSION.XML",
                                std::string("http://"), std::string("http:///VERSION.XML"),
                                "http://user:secret@127.0.0.1:" + port + "/", std::string("http://127.0.0.1:99999/")}) {
    SCOPED_TRACE(url);
    StringSink sink;
    const auto error = ErrorOf([&] { CreateHttpClient()->Get(url, sink); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::kBadUrl);
    EXPECT_TRUE(StartsWith(error->what(), "Не удалось получить " + url + ": неверный адрес"))
        << error->what();
  }
  EXPECT_EQ(server.Connections(), 0);
}

// --- Redirects -----------------------------------------------------------------------------

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalBody) {
  FaultServer final_server(root_.path());
  FaultServer server(root_.path(), R"({
    "/dir/start": {"redirect": "/hop1", "body": "moved 1"},
    "/hop1": {"redirect": "dir/sub/hop2", "status": 301, "body": "moved 2"},
    "/dir/sub/hop2": {"redirect": "../hop3?x=1", "status": 307, "body": "moved 3"},
    "/dir/hop3": {"redirect": ")" + final_server.Url("/body.bin") + R"(", "status": 308, "body": "moved 4"}
  })");
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/dir/start"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"/dir/start", "/hop1", "/dir/sub/hop2", "/dir/hop3?x=1"}));
  EXPECT_EQ(final_server.Requests(), std::vector<std::string>{"/body.bin"});
}

// /r1 -> /r2 -> ... -> /r<hops> -> /body.bin
std::string RedirectChain(int hops) {
  std::string rules = "{";
  for (int i = 1; i <= hops; ++i) {
    const std::string next = i == hops ? "/body.bin" : "/r" + std::to_string(i + 1);
    rules += (i > 1 ? ",\"/r" : "\"/r") + std::to_string(i) + R"(": {"redirect": ")" + next + "\"}";
  }
  return rules + "}";
}

TEST_F(HttpClientTest, FollowsAtMostFiveRedirects) {
  {
    FaultServer server(root_.path(), RedirectChain(5));
    StringSink sink;
    EXPECT_EQ(CreateHttpClient()->Get(server.Url("/r1"), sink), 200);
    EXPECT_TRUE(sink.bytes == body_);
  }
  FaultServer server(root_.path(), RedirectChain(6));
  StringSink sink;
  const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url("/r1"), sink); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpErrorKind::kRedirect);
  EXPECT_EQ(std::string(error->what()),
            "Не удалось получить " + server.Url("/r6") + ": больше 5 перенаправлений");
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(sink.bytes, "");
}

TEST_F(HttpClientTest, RedirectLoopsAndForeignAddressesAreRefused) {
  FaultServer server(root_.path(), R"({
    "/loop": {"redirect": "/loop"},
    "/ftp": {"redirect": "ftp://127.0.0.1/body.bin"},
    "/file": {"redirect": "file:///etc/passwd"},
    "/endless-redirect-body": {"redirect": "/body.bin", "endless": true}
  })");
  const struct {
    const char* path;
    const char* says;
  } cases[] = {
      {"/loop", "больше 5 перенаправлений"},
      {"/ftp", "перенаправление на недопустимый адрес ftp://127.0.0.1/body.bin"},
      {"/file", "перенаправление на недопустимый адрес file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url(c.path), sink); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::kRedirect);
    EXPECT_TRUE(Contains(error->what(), c.says)) << error->what();
    EXPECT_EQ(sink.bytes, "");
  }
  // A redirect whose body never ends is followed all the same.
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/endless-redirect-body"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
}

// --- Connections that cannot be made -------------------------------------------------------

TEST_F(HttpClientTest, ClosedPortSaysThereIsNoConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/VERSION.XML";
  StringSink sink;
  const auto error = ErrorOf([&] { CreateHttpClient()->Get(url, sink); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpErrorKind::kConnect);
  const std::string message = error->what();
  // Plain words for the user; the library's own text is kept apart, for the run log.
  // WinHTTP tells a refused connection from an unreachable server by no code of its own.
  const std::string reason = std::string(BackendName()) == "WinHTTP"
                                 ? "нет соединения с сервером"
                                 : "сервер не принял соединение (на этом порту нет веб-сервера)";
  EXPECT_EQ(message, "Не удалось получить " + url + ": " + reason);
  EXPECT_FALSE(error->detail().empty()) << "no reason of the library";
  EXPECT_EQ(error->reason(), reason);
}

TEST_F(HttpClientTest, ConnectTimeoutComesFromTheEnvironment) {
  // A listener whose one-slot queue is taken drops further SYNs, so the client's connect
  // waits for its time-out.
  int port = 0;
  const test::net::Socket listener = test::net::Listen(port, 0);
  ASSERT_NE(listener, test::net::kNoSocket);
  const test::net::Socket filler = test::net::Connect(port);
  ASSERT_NE(filler, test::net::kNoSocket);

  ScopedEnv env("UPDATENORV_CONNECT_TIMEOUT", "1");
  StringSink sink;
  const auto start = Clock::now();
  const auto error = ErrorOf([&] {
    CreateHttpClient()->Get("http://127.0.0.1:" + std::to_string(port) + "/", sink);
  });
  const auto took = Clock::now() - start;
  test::net::Close(filler);
  test::net::Close(listener);
  ASSERT_TRUE(error);
  if (error->kind() == HttpErrorKind::kConnect && took < std::chrono::milliseconds(500))
    GTEST_SKIP() << "this system refuses a full queue at once: " << error->what();
  EXPECT_EQ(error->kind(), HttpErrorKind::kTimeout) << error->what();
  EXPECT_TRUE(Contains(error->what(), ": сервер не ответил за 1 с")) << error->what();
}

TEST_F(HttpClientTest, HttpsToAPlainServerIsNoSecureConnection) {
  FaultServer server(root_.path());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/body.bin";
  ScopedEnv env("UPDATENORV_STALL_TIMEOUT", "2");
  StringSink sink;
  const auto error = ErrorOf([&] { CreateHttpClient()->Get(url, sink); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpErrorKind::kTls) << error->what();
  // Not a certificate that was refused: no secure connection was made at all.
  EXPECT_EQ(std::string(error->what()),
            "Не удалось получить " + url +
                ": защищённое соединение не установлено (возможно, на этом порту сервер работает без HTTPS)");
  EXPECT_FALSE(error->detail().empty());
  EXPECT_EQ(sink.bytes, "");
}

// --- Transfers that break, stall or crawl --------------------------------------------------

TEST_F(HttpClientTest, BrokenTransfersThrowAfterDeliveringWhatArrived) {
  ScopedEnv low_speed("UPDATENORV_LOW_SPEED_LIMIT", "1000");
  ScopedEnv low_speed_time("UPDATENORV_LOW_SPEED_TIME", "2");
  FaultServer server(root_.path(), R"({
    "/reset": {"body_file": "body.bin", "reset_after": 100000},
    "/truncate": {"body_file": "body.bin", "truncate_after": 100000},
    "/shorter-than-announced": {"body_file": "body.bin", "length": 400000},
    "/stall": {"body_file": "body.bin", "stall_after": 100000},
    "/headers-then-silence": {"body_file": "body.bin", "stall_after": 0},
    "/silent": {"body_file": "body.bin", "silent": true},
    "/drip": {"body_file": "body.bin", "drip_ms": 100},
    "/drip-headers": {"body_file": "body.bin", "drip_ms": 100, "drip_headers": true}
  })");
  const struct {
    const char* path;
    const char* stall_seconds;
    HttpErrorKind kind;
    const char* says;
    size_t arrives;    // bytes the sink must get
    bool may_be_less;  // a reset may overtake data in flight; dripping is timed
  } cases[] = {
      {"/reset", "1", HttpErrorKind::kBroken, "соединение прервано", 100000, true},
      {"/truncate", "1", HttpErrorKind::kBroken, "соединение прервано", 100000, false},
      {"/shorter-than-announced", "1", HttpErrorKind::kBroken, "соединение прервано", body_.size(), false},
      {"/stall", "1", HttpErrorKind::kTimeout, "сервер не ответил за 1 с", 100000, false},
      {"/headers-then-silence", "1", HttpErrorKind::kTimeout, "сервер не ответил за 1 с", 0, false},
      {"/silent", "1", HttpErrorKind::kTimeout, "сервер не ответил за 1 с", 0, false},
      // A byte now and then keeps no stall rule busy, the low-speed rule ends it.
      {"/drip", "30", HttpErrorKind::kTooSlow, "передача слишком медленная: меньше 1000 байт/с за 2 с", 30, true},
      {"/drip-headers", "30", HttpErrorKind::kTooSlow,
       "передача слишком медленная: меньше 1000 байт/с за 2 с", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv stall("UPDATENORV_STALL_TIMEOUT", c.stall_seconds);
    StringSink sink;
    const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url(c.path), sink); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->what();
    EXPECT_TRUE(StartsWith(error->what(), "Не удалось получить " + server.Url(c.path) + ": " + c.says))
        << error->what();
    ASSERT_LE(sink.bytes.size(), c.arrives);
    EXPECT_TRUE(sink.bytes == body_.substr(0, sink.bytes.size()));
    if (!c.may_be_less) {
      EXPECT_EQ(sink.bytes.size(), c.arrives);
    }
  }
}

TEST_F(HttpClientTest, ServerThatGoesAwayFailsLaterRequests) {
  FaultServer server(root_.path());
  server.GoAwayAfter(1);
  auto client = CreateHttpClient();
  StringSink first;
  EXPECT_EQ(client->Get(server.Url("/body.bin"), first), 200);
  for (int i = 0; i < 2; ++i) {
    StringSink sink;
    const auto error = ErrorOf([&] { client->Get(server.Url("/body.bin"), sink); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->kind() == HttpErrorKind::kBroken || error->kind() == HttpErrorKind::kConnect)
        << error->what();
    EXPECT_EQ(sink.bytes, "");
  }
}

// --- Limits of one request -----------------------------------------------------------------

TEST_F(HttpClientTest, LimitsEndTheRequestWithoutPassingThem) {
  const std::string zeros(4 << 20, '\0');
  test::WriteFile(root_ / "zeros.bin", zeros);
  FaultServer server(root_.path(), R"({
    "/endless": {"endless": true},
    "/no-length": {"body_file": "body.bin", "no_length": true},
    "/zeros.gz": {"body_file": "zeros.bin", "gzip": true, "no_length": true},
    "/drip": {"body": "slow", "drip_ms": 400}
  })");
  RequestOptions up_to_100k;
  up_to_100k.max_body_bytes = 100000;
  RequestOptions deadline;
  deadline.deadline_seconds = 1;
  const struct {
    const char* path;
    RequestOptions options;
    HttpErrorKind kind;
    const char* says;
    size_t arrives;
  } cases[] = {
      // The announced length alone tells: nothing is written.
      {"/body.bin", up_to_100k, HttpErrorKind::kTooLarge, "ответ больше допустимого размера (100000 байт)", 0},
      {"/no-length", up_to_100k, HttpErrorKind::kTooLarge, "ответ больше допустимого размера (100000 байт)", 100000},
      {"/endless", up_to_100k, HttpErrorKind::kTooLarge, "ответ больше допустимого размера (100000 байт)", 100000},
      // Decoded bytes count, not the few thousand on the wire.
      {"/zeros.gz", up_to_100k, HttpErrorKind::kTooLarge, "ответ больше допустимого размера (100000 байт)", 100000},
      {"/drip", deadline, HttpErrorKind::kTimeout, "запрос не завершился за 1 с", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url(c.path), sink, {}, c.options); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->what();
    EXPECT_EQ(std::string(error->what()), "Не удалось получить " + server.Url(c.path) + ": " + c.says);
    EXPECT_LE(sink.bytes.size(), c.arrives);
    if (c.kind == HttpErrorKind::kTooLarge) {
      EXPECT_EQ(sink.bytes.size(), c.arrives);
    }
  }

  // Exactly the limit is no error; the environment shortens a deadline for tests.
  RequestOptions exact;
  exact.max_body_bytes = static_cast<int64_t>(body_.size());
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/body.bin"), sink, {}, exact), 200);
  EXPECT_TRUE(sink.bytes == body_);
  ScopedEnv env("UPDATENORV_DEADLINE", "1");
  RequestOptions long_deadline;
  long_deadline.deadline_seconds = 600;
  const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url("/drip"), sink, {}, long_deadline); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(Contains(error->what(), "запрос не завершился за 1 с")) << error->what();
}

// --- Compressed bodies ---------------------------------------------------------------------

TEST_F(HttpClientTest, CompressedBodiesAreAskedForAndDecoded) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<FILE><NAME>a" + std::to_string(i % 7) + "</NAME></FILE>\r\n";
  test::WriteFile(root_ / "UPDATE.XML", text);
  FaultServer server(root_.path(), R"({"/UPDATE.XML": {"gzip": true}})");
  StringSink sink;
  std::vector<int64_t> totals;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/UPDATE.XML"), sink,
                                    [&](int64_t, int64_t total) { totals.push_back(total); }),
            200);
  if (Contains(server.RequestHeader(0, "Accept-Encoding"), "gzip")) {
    EXPECT_TRUE(sink.bytes == text) << sink.bytes.size() << " bytes";
    // The announced length is the encoded one: no total to show.
    for (int64_t total : totals) EXPECT_EQ(total, -1);
  } else {
    // Only a system without decompression may leave the encoding out.
    EXPECT_STREQ(BackendName(), "WinHTTP");
    EXPECT_TRUE(sink.bytes == text);
  }
}

// --- One range of the body ---------------------------------------------------------------

// Records what the start of the answer said, and the body after it.
class StartRecordingSink : public Sink {
 public:
  void Start(const ResponseStart& start) override {
    ++starts;
    last = start;
  }
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  int starts = 0;
  ResponseStart last;
  std::string bytes;
};

TEST_F(HttpClientTest, ARangeComesAsAPartWhenTheServerHasTheSameFile) {
  test::WriteFile(root_ / "UPDATE.XML", std::string(5000, 'x'));
  FaultServer server(root_.path(), R"({
    "/body.bin": {"etag": "\"v1\"", "last_modified": "Tue, 15 Dec 2026 10:00:00 GMT"},
    "/plain.bin": {"body_file": "body.bin", "no_ranges": true, "etag": "\"v1\""},
    "/UPDATE.XML": {"gzip": true, "etag": "\"v1\""}
  })");
  const struct {
    const char* label;
    const char* path;
    int64_t first, last;
    const char* if_range;
    int status;
    size_t from, to;  // the bytes of the file that arrive, [from, to)
  } cases[] = {
      {"to the end", "/body.bin", 1000, -1, "\"v1\"", 206, 1000, 300000},
      {"one part", "/body.bin", 10, 19, "", 206, 10, 20},
      {"by Last-Modified", "/body.bin", 299999, -1, "Tue, 15 Dec 2026 10:00:00 GMT", 206, 299999, 300000},
      {"changed file", "/body.bin", 1000, -1, "\"v0\"", 200, 0, 300000},
      {"server without ranges", "/plain.bin", 1000, -1, "\"v1\"", 200, 0, 300000},
      // A range is asked for without compression: its offsets are the file's own.
      {"would be compressed", "/UPDATE.XML", 4000, -1, "\"v1\"", 206, 4000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = std::string(c.path) == "/UPDATE.XML" ? std::string(5000, 'x') : body_;
    StartRecordingSink sink;
    RequestOptions options;
    options.range_first = c.first;
    options.range_last = c.last;
    options.if_range = c.if_range;
    const size_t before = server.Requests().size();
    EXPECT_EQ(CreateHttpClient()->Get(server.Url(c.path), sink, {}, options), c.status);
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.last.status, c.status);
    EXPECT_TRUE(sink.bytes == file.substr(c.from, c.to - c.from)) << sink.bytes.size() << " bytes";
    if (c.status == 206) {
      EXPECT_EQ(sink.last.range.first, static_cast<int64_t>(c.from));
      EXPECT_EQ(sink.last.range.last, static_cast<int64_t>(c.to - 1));
      EXPECT_EQ(sink.last.range.total, static_cast<int64_t>(file.size()));
    }
    EXPECT_EQ(server.RequestHeader(before, "Range"),
              "bytes=" + std::to_string(c.first) + "-" + (c.last >= 0 ? std::to_string(c.last) : ""));
    EXPECT_EQ(server.RequestHeader(before, "If-Range"), c.if_range);
    EXPECT_FALSE(Contains(server.RequestHeader(before, "Accept-Encoding"), "gzip"));
  }
}

TEST_F(HttpClientTest, APartOtherThanTheOneAskedForNeverReachesTheSink) {
  FaultServer server(root_.path(), R"({
    "/other-part": {"body_file": "body.bin", "content_range": "bytes 0-298999/300000"},
    "/no-content-range": {"body_file": "body.bin", "content_range": ""},
    "/wrong-total": {"body_file": "body.bin", "content_range": "bytes 1000-299999/400000"},
    "/garbage": {"body_file": "body.bin", "content_range": "bytes x-y/z"}
  })");
  for (const char* path : {"/other-part", "/no-content-range", "/wrong-total", "/garbage"}) {
    SCOPED_TRACE(path);
    StartRecordingSink sink;
    RequestOptions options;
    options.range_first = 1000;
    const auto error = ErrorOf([&] { CreateHttpClient()->Get(server.Url(path), sink, {}, options); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::kBadRange) << error->what();
    EXPECT_EQ(error->what(), "Не удалось получить " + server.Url(path) +
                                 ": сервер прислал не ту часть файла, что была запрошена");
    EXPECT_EQ(sink.starts, 0);
    EXPECT_EQ(sink.bytes, "");
  }
}

// --- The caller stays in control -----------------------------------------------------------

struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingSink : public Sink {
 public:
  void Write(const char*, size_t) override { throw SinkFailure("disk full"); }
};

TEST_F(HttpClientTest, ExceptionsFromSinkAndProgressReachTheCallerUnchanged) {
  FaultServer server(root_.path(), R"({"/silent": {"silent": true}})");
  auto client = CreateHttpClient();
  StringSink collecting;
  ThrowingSink throwing;
  const ProgressFn throwing_progress = [](int64_t, int64_t) { throw SinkFailure("cancelled"); };
  // Thrown while the server says nothing: the request ends at once, not after a time-out.
  std::optional<Clock::time_point> cancelled_at;
  const ProgressFn cancel_after_a_while = [&](int64_t, int64_t) {
    if (!cancelled_at) cancelled_at = Clock::now() + std::chrono::milliseconds(600);
    if (Clock::now() >= *cancelled_at) throw SinkFailure("cancelled while waiting");
  };
  const struct {
    const char* path;
    Sink* sink;
    const ProgressFn* progress;
    const char* message;
  } cases[] = {
      {"/body.bin", &throwing, nullptr, "disk full"},
      {"/body.bin", &collecting, &throwing_progress, "cancelled"},
      {"/silent", &collecting, &cancel_after_a_while, "cancelled while waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto start = Clock::now();
    try {
      client->Get(server.Url(c.path), *c.sink, c.progress ? *c.progress : ProgressFn{});
      ADD_FAILURE() << "nothing thrown";
    } catch (const SinkFailure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the request outlived its cancel";
    StringSink sink;  // the aborted transfer leaves the client usable
    EXPECT_EQ(client->Get(server.Url("/body.bin"), sink), 200);
    EXPECT_TRUE(sink.bytes == body_);
  }
}

TEST_F(HttpClientTest, ProgressCountsUpToTheTotalAndTicksWhileWaiting) {
  FaultServer server(root_.path(), R"({
    "/no-length": {"body_file": "body.bin", "no_length": true},
    "/late": {"body_file": "body.bin", "delay_ms": 1500}
  })");
  const struct {
    const char* path;
    bool length_known;
    size_t calls_before_data;  // at least
  } cases[] = {{"/body.bin", true, 0}, {"/no-length", false, 0}, {"/late", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<int64_t, int64_t>> calls;
    StringSink sink;
    // On a thread of its own: Get may run on any thread.
    int status = 0;
    std::thread([&] {
      status = CreateHttpClient()->Get(server.Url(c.path), sink, [&](int64_t received, int64_t total) {
        // The sink has the bytes before they are counted.
        EXPECT_EQ(received, static_cast<int64_t>(sink.bytes.size()));
        calls.emplace_back(received, total);
      });
    }).join();
    ASSERT_EQ(status, 200);
    ASSERT_GT(calls.size(), 1u);
    const int64_t size = static_cast<int64_t>(body_.size());
    size_t before_data = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(calls[i].first, calls[i - 1].first);
      }
      if (calls[i].first == 0) ++before_data;
      if (calls[i].first > 0) {
        EXPECT_EQ(calls[i].second, c.length_known ? size : -1);
      }
    }
    EXPECT_GE(before_data, c.calls_before_data);
    EXPECT_EQ(calls.back().first, size);
  }
}

TEST_F(HttpClientTest, OneClientReusesItsConnection) {
  FaultServer server(root_.path());
  auto client = CreateHttpClient();
  for (const char* path : {"/body.bin", "/missing.bin", "/body.bin"}) {
    StringSink sink;
    client->Get(server.Url(path), sink);
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
  if (std::string(BackendName()) == "WinHTTP") GTEST_SKIP() << "WinHTTP pools connections per process";

  // A client of its own opens a connection of its own.
  StringSink sink;
  CreateHttpClient()->Get(server.Url("/body.bin"), sink);
  EXPECT_EQ(server.Connections(), 2);
}

// --- Several requests in flight ------------------------------------------------------------

TEST_F(HttpClientTest, ParallelTransfersEachGetTheirOwnBodyAndEnd) {
  for (int i = 0; i < 12; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), BinaryBody(1000 + i * 997));
  // The first files come late, so later ones finish first; two fail.
  FaultServer server(root_.path(), R"({
    "/f0": {"delay_ms": 800}, "/f1": {"delay_ms": 600},
    "/f5": {"status": 404}, "/f7": {"body_file": "f7", "reset_after": 10}
  })");
  const struct {
    const char* parallel;
    bool in_order;
  } cases[] = {{"6", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parallel);
    ScopedEnv env("UPDATENORV_PARALLEL", c.parallel);
    const int connections_before = server.Connections();
    std::vector<StringSink> sinks(12);
    std::vector<int> order, statuses(12, -1);
    std::vector<HttpErrorKind> kinds(12, HttpErrorKind::kOther);
    std::vector<Transfer> transfers;
    for (int i = 0; i < 12; ++i) {
      Transfer t;
      t.url = server.Url("/f" + std::to_string(i));
      t.sink = &sinks[i];
      t.done = [&, i](int status, std::exception_ptr error) {
        order.push_back(i);
        statuses[i] = status;
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const HttpError& e) {
            kinds[i] = e.kind();
          }
        }
      };
      transfers.push_back(std::move(t));
    }
    int ticks = 0;
    ParallelGet parallel;
    parallel.Run(std::move(transfers), [&] { ++ticks; });

    ASSERT_EQ(order.size(), 12u);
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      if (i == 5) {
        EXPECT_EQ(statuses[i], 404);
      } else if (i == 7) {
        EXPECT_EQ(statuses[i], 0);
        EXPECT_EQ(kinds[i], HttpErrorKind::kBroken);
      } else {
        EXPECT_EQ(statuses[i], 200);
        EXPECT_TRUE(sinks[i].bytes == BinaryBody(1000 + i * 997));
      }
    }
    const std::vector<int> submitted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(order == submitted, c.in_order);
    EXPECT_GE(ticks, 3);  // the late files keep the run busy for over 800 ms
    const int connections = server.Connections() - connections_before;
    if (c.in_order) {
      EXPECT_LE(connections, 2);  // one, and one more after the reset
    } else {
      EXPECT_GE(connections, 3);
      EXPECT_LE(connections, 7);
    }
  }
}

TEST_F(HttpClientTest, ParallelRunStaysWithinItsWindowBehindASlowFirstFile) {
  for (int i = 0; i < 20; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), "body " + std::to_string(i));
  FaultServer server(root_.path(), R"({"/f0": {"delay_ms": 1500}})");
  ScopedEnv env("UPDATENORV_PARALLEL", "4");
  std::vector<StringSink> sinks(20);
  std::vector<int> order;
  size_t asked_while_first_ran = 0;
  std::vector<Transfer> transfers;
  for (int i = 0; i < 20; ++i) {
    Transfer t;
    t.url = server.Url("/f" + std::to_string(i));
    t.sink = &sinks[i];
    t.done = [&, i](int, std::exception_ptr) {
      order.push_back(i);
      if (order.size() == 5 && i != 0) {  // the first file still has a second to go
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        asked_while_first_ran = server.Requests().size();
      }
    };
    transfers.push_back(std::move(t));
  }
  ParallelGet(HttpOptions{}, 4, /*window=*/6).Run(std::move(transfers));

  // While the first file took its time, only the five after it were fetched; the rest
  // waited for it and then all came.
  EXPECT_EQ(asked_while_first_ran, 6u);
  ASSERT_EQ(order.size(), 20u);
  std::vector<int> first_five(order.begin(), order.begin() + 5);
  std::sort(first_five.begin(), first_five.end());
  EXPECT_EQ(first_five, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(order[5], 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sinks[i].bytes, "body " + std::to_string(i));
}

// Transfers made on demand: each is made on the thread of Run, in order, only when it may
// start (never more than the window ahead of the first unfinished one), and one with no
// address fetches nothing and is still reported in its turn.
TEST_F(HttpClientTest, ParallelRunMakesItsTransfersOnlyAsTheyMayStart) {
  constexpr size_t kCount = 200;
  for (size_t i = 0; i < kCount; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), "body " + std::to_string(i));
  FaultServer server(root_.path(), R"({"/f0": {"delay_ms": 800}})");
  ScopedEnv env("UPDATENORV_PARALLEL", "4");
  std::vector<StringSink> sinks(kCount);
  std::vector<size_t> made, reported;
  const std::thread::id run_thread = std::this_thread::get_id();
  size_t most_made_ahead = 0;  // made but not reported
  ParallelGet(HttpOptions{}, 4, /*window=*/8)
      .Run(kCount, [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), run_thread);
        made.push_back(i);
        most_made_ahead = std::max(most_made_ahead, made.size() - reported.size());
        Transfer t;
        if (i % 50 != 7) t.url = server.Url("/f" + std::to_string(i));  // 7, 57, ...: nothing to fetch
        t.sink = &sinks[i];
        t.done = [&, i](int, std::exception_ptr error) {
          EXPECT_FALSE(error) << i;
          reported.push_back(i);
        };
        return t;
      });

  ASSERT_EQ(made.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(made[i], i);
  EXPECT_EQ(reported.size(), kCount);
  // The slow first file held the rest within the window (plus what the workers finished
  // while the last ones were being reported).
  EXPECT_LE(most_made_ahead, 8u + 4u);
  EXPECT_EQ(server.Requests().size(), kCount - 4);
  for (size_t i = 0; i < kCount; ++i)
    EXPECT_EQ(sinks[i].bytes, i % 50 == 7 ? "" : "body " + std::to_string(i)) << i;
}

// Stopped from another thread: the transfers in flight end normally, none starts after
// them, and the count returned names exactly those that were reported.
TEST_F(HttpClientTest, ParallelRunStoppedFromAnotherThreadFinishesWhatItStarted) {
  for (int i = 0; i < 20; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), "body " + std::to_string(i));
  FaultServer server(root_.path(), R"({"*": {"delay_ms": 100}})");
  std::vector<StringSink> sinks(20);
  std::vector<int> reported;
  std::vector<Transfer> transfers;
  for (int i = 0; i < 20; ++i) {
    Transfer t;
    t.url = server.Url("/f" + std::to_string(i));
    t.sink = &sinks[i];
    t.done = [&, i](int status, std::exception_ptr error) {
      EXPECT_EQ(status, 200);
      EXPECT_FALSE(error);
      reported.push_back(i);
    };
    transfers.push_back(std::move(t));
  }
  ParallelGet parallel(HttpOptions{}, 3);
  size_t started = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    started = parallel.StopStarting();
  });
  parallel.Run(std::move(transfers));
  stopper.join();

  EXPECT_GT(started, 0u);
  EXPECT_LT(started, 20u);
  std::sort(reported.begin(), reported.end());
  std::vector<int> first(started);
  std::iota(first.begin(), first.end(), 0);
  EXPECT_EQ(reported, first);  // the first ones, each whole
  for (size_t i = 0; i < started; ++i) EXPECT_EQ(sinks[i].bytes, "body " + std::to_string(i));
  EXPECT_EQ(server.Requests().size(), started);
}

// Clients given back to a pool keep their connections for the next run.
TEST_F(HttpClientTest, ClientPoolCarriesConnectionsFromOneParallelRunToTheNext) {
  for (int i = 0; i < 12; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), "body " + std::to_string(i));
  FaultServer server(root_.path());
  ClientPool pool;
  for (int round = 0; round < 2; ++round) {
    std::vector<StringSink> sinks(6);
    std::vector<Transfer> transfers;
    for (int i = 0; i < 6; ++i) {
      Transfer t;
      t.url = server.Url("/f" + std::to_string(round * 6 + i));
      t.sink = &sinks[i];
      transfers.push_back(std::move(t));
    }
    ParallelGet parallel(HttpOptions{}, 2);
    parallel.UseClients(pool);
    parallel.Run(std::move(transfers));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sinks[i].bytes, "body " + std::to_string(round * 6 + i));
  }
  EXPECT_EQ(server.Requests().size(), 12u);
  EXPECT_LE(server.Connections(), 2);
}

TEST_F(HttpClientTest, ParallelRunEndsOnTheCallersException) {
  FaultServer server(root_.path(), R"({"/silent": {"silent": true}, "/quick": {"body": "q"}})");
  std::vector<StringSink> sinks(4);
  std::vector<Transfer> transfers;
  for (int i = 0; i < 4; ++i) {
    Transfer t;
    t.url = server.Url(i == 2 ? "/quick" : "/silent");
    t.sink = &sinks[i];
    t.done = [](int, std::exception_ptr) { throw SinkFailure("stop"); };
    transfers.push_back(std::move(t));
  }
  const auto start = Clock::now();
  try {
    ParallelGet().Run(std::move(transfers));
    ADD_FAILURE() << "nothing thrown";
  } catch (const SinkFailure& e) {
    EXPECT_STREQ(e.what(), "stop");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the silent transfers were waited for";
  EXPECT_EQ(sinks[2].bytes, "q");
}

TEST(HttpStatusMessage, NamesAddressAndStatus) {
  EXPECT_EQ(StatusMessage("http://host/a.txt", 404),
            "Не удалось получить http://host/a.txt: сервер ответил с кодом 404");
}

}  // namespace
}  // namespace norv::http

// The WinHTTP client against the fault server on 127.0.0.1: the same behaviour as the
// libcurl client on the other systems, with WinHTTP's own messages.
#include "http/http_client.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fault_server.h"
#include "support/test_support.h"
#include "windows/scoped_env.h"

namespace norv::http {
namespace {

using test::FaultServer;
using test::ScopedEnv;
using test::TempDir;

// Checks the client that CreateHttpClient returns against local fault servers, which serve a
// temporary folder and bend chosen answers by JSON rules. The fixture puts one large patterned
// file into that folder; a test calls Get with a sink that collects the bytes, then compares them
// with the pattern held in memory. Expected failures come back as text through ErrorOf. Time-outs
// are set through the environment before the client is created, and the server's request log shows
// what was really asked for.
class StringSink : public Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Every byte value, NUL first, over many reads' worth of data.
std::string BinaryBody(size_t size) {
  // Seven is odd, so each full block of 256 bytes holds every value once, and i / 256 shifts the
  // next block by one: byte 1 is 7, byte 256 is (1792 + 1) & 0xFF = 1. Neighbouring blocks that
  // are swapped or lost therefore show; the pattern repeats only after 65536 bytes.
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return body;
}

// The message of the HttpError that `get` throws; fails the test when none is thrown.
template <typename Get>
std::string ErrorOf(Get get) {
  try {
    get();
  } catch (const HttpError& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and goes on; FAIL would not compile here because it returns
  // void. The empty result then also fails callers that expect some text.
  ADD_FAILURE() << "no HttpError";
  return {};
}

class WinHttpClientTest : public ::testing::Test {
 protected:
  const std::string body_ = BinaryBody(300 * 1000);
  TempDir root_;

  void SetUp() override { test::WriteFile(root_ / "body.bin", body_); }
};

TEST_F(WinHttpClientTest, StatusAndBodyAsTheServerSentThem) {
  FaultServer server(root_.path(), R"({
    "/VERSION.XML": {"status": 500, "body": "boom"},
    "/gone": {"status": 410, "body": ""}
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    // Error statuses are results, not exceptions: Get returns 404 or 500 and still hands the body
    // to the sink.
    EXPECT_EQ(CreateHttpClient()->Get(server.Url(c.path), sink), c.status);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing 300000 binary bytes; only the
    // length received is shown.
    EXPECT_TRUE(sink.bytes == c.body) << sink.bytes.size() << " bytes";
  }
}

TEST_F(WinHttpClientTest, TargetIsSentAsUtf8WithBlanksEscaped) {
  test::WriteFile(root_ / "\xD0\xB6 1.txt", "zh");  // "ж 1.txt"
  FaultServer server(root_.path());
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/\xD0\xB6 1.txt?q=1#part"), sink), 200);
  EXPECT_EQ(sink.bytes, "zh");
  // The two UTF-8 bytes of the letter become %D0%B6 and the blank %20, the query goes along, and
  // the fragment after # stays with the client.
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"/%D0%B6%201.txt?q=1"});
}

TEST_F(WinHttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalBody) {
  FaultServer final_server(root_.path());
  // The targets cover an absolute path, relative ones and a full URL. Relative targets resolve
  // against the current address: dir/hop2 from /hop1 gives /dir/hop2, and hop3 from /dir/hop2
  // gives /dir/hop3.
  FaultServer server(root_.path(), R"({
    "/dir/start": {"redirect": "/hop1", "body": "moved 1"},
    "/hop1": {"redirect": "dir/hop2", "status": 301, "body": "moved 2"},
    "/dir/hop2": {"redirect": "hop3", "status": 307, "body": "moved 3"},
    "/dir/hop3": {"redirect": ")" + final_server.Url("/body.bin") + R"(", "body": "moved 4"}
  })");
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/dir/start"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/dir/start", "/hop1", "/dir/hop2", "/dir/hop3"}));
  EXPECT_EQ(final_server.Requests(), std::vector<std::string>{"/body.bin"});
}

// /r1 -> /r2 -> ... -> /r<hops> -> /body.bin
std::string RedirectChain(int hops) {
  std::string rules = "{";
  for (int i = 1; i <= hops; ++i) {
    const std::string next = i == hops ? "/body.bin" : "/r" + std::to_string(i + 1);
    // A comma precedes every rule but the first. RedirectChain(2) gives {"/r1": {"redirect":
    // "/r2"},"/r2": {"redirect": "/body.bin"}}.
    rules += (i > 1 ? ",\"/r" : "\"/r") + std::to_string(i) + R"(": {"redirect": ")" + next + "\"}";
  }
  return rules + "}";
}

TEST_F(WinHttpClientTest, FollowsAtMostFiveRedirects) {
  {
    FaultServer server(root_.path(), RedirectChain(5));
    StringSink sink;
    EXPECT_EQ(CreateHttpClient()->Get(server.Url("/r1"), sink), 200);
    EXPECT_TRUE(sink.bytes == body_);
  }
  FaultServer server(root_.path(), RedirectChain(6));
  StringSink sink;
  EXPECT_EQ(ErrorOf([&] { CreateHttpClient()->Get(server.Url("/r1"), sink); }),
            "Maximum (5) redirects followed");
  // /r1 and the five redirects after it, /r2 to /r6, are requested; the answer of /r6 would be the
  // sixth redirect, so /body.bin is never asked for.
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(sink.bytes, "");
}

TEST_F(WinHttpClientTest, RedirectLoopsAndForeignProtocolsFail) {
  // /loop-a and /loop-b point at each other, so that case has no end of its own and relies on the
  // limit on redirects.
  FaultServer server(root_.path(), R"({
    "/loop-a": {"redirect": "/loop-b"}, "/loop-b": {"redirect": "/loop-a"},
    "/ftp": {"redirect": "ftp://127.0.0.1/body.bin"},
    "/file": {"redirect": "file:///C:/windows/win.ini"}
  })");
  for (const char* path : {"/loop-a", "/ftp", "/file"}) {
    SCOPED_TRACE(path);
    StringSink sink;
    EXPECT_NE(ErrorOf([&] { CreateHttpClient()->Get(server.Url(path), sink); }), "");
    EXPECT_EQ(sink.bytes, "");
  }
}

TEST_F(WinHttpClientTest, AddressesThatAreNoHttpUrlFail) {
  // "/" alone is the update URL when none is configured.
  for (const char* url : {"/VERSION.XML", "ftp://127.0.0.1/VERSION.XML", "http://"}) {
    SCOPED_TRACE(url);
    StringSink sink;
    EXPECT_NE(ErrorOf([&] { CreateHttpClient()->Get(url, sink); }), "");
  }
}

TEST_F(WinHttpClientTest, ClosedPortNamesTheServer) {
  const int port = test::FreePort();
  StringSink sink;
  const std::string message = ErrorOf([&] {
    CreateHttpClient()->Get("http://127.0.0.1:" + std::to_string(port) + "/VERSION.XML", sink);
  });
  EXPECT_EQ(message.rfind("Failed to connect to 127.0.0.1 port " + std::to_string(port) + ": ", 0), 0u)
      << message;
  EXPECT_GT(message.size(), message.find(": ") + 2) << "no reason given: " << message;
}

TEST_F(WinHttpClientTest, ConnectTimeoutComesFromTheEnvironment) {
  // A listener whose one-slot queue is taken: under Wine (Linux sockets) further SYNs are
  // dropped and the client's connect waits for its time-out.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Connects first and is never accepted, so it keeps the queue slot until the client has given
  // up.
  SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays 0 here so that bind picks a free one; getsockname then writes the real port
  // into addr, where the connect below and the URL take it from.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ScopedEnv env("UPDATENORV_CONNECT_TIMEOUT", "1");
  StringSink sink;
  const DWORD start = ::GetTickCount();
  const std::string message = ErrorOf([&] {
    CreateHttpClient()->Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", sink);
  });
  const DWORD took = ::GetTickCount() - start;
  ::closesocket(filler);
  ::closesocket(listener);
  // A failure within half a second that does not speak of a time-out means the connection was
  // refused, not left waiting, so there is nothing to measure. A slower failure has to name the
  // time-out.
  if (message.find("timed out") == std::string::npos && took < 500)
    GTEST_SKIP() << "this system refuses a full queue at once: " << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
}

TEST_F(WinHttpClientTest, BrokenTransfersThrowAfterDeliveringWhatArrived) {
  ScopedEnv env("UPDATENORV_STALL_TIMEOUT", "1");
  // /stall stops after 100000 bytes and /silent holds its answer for 30 seconds, so both have to
  // be ended by the short stall time-out; /reset and /truncate break off by themselves.
  FaultServer server(root_.path(), R"({
    "/reset": {"body_file": "body.bin", "reset_after": 100000},
    "/truncate": {"body_file": "body.bin", "truncate_after": 100000},
    "/stall": {"body_file": "body.bin", "stall_after": 100000},
    "/silent": {"body_file": "body.bin", "delay_ms": 30000}
  })");
  const struct {
    const char* path;
    size_t arrives;
    bool may_be_less;  // a reset may overtake data still in flight
  } cases[] = {
      {"/reset", 100000, true},
      {"/truncate", 100000, false},
      {"/stall", 100000, false},
      {"/silent", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    const std::string message = ErrorOf([&] { CreateHttpClient()->Get(server.Url(c.path), sink); });
    EXPECT_NE(message, "");
    ASSERT_LE(sink.bytes.size(), c.arrives);
    EXPECT_TRUE(sink.bytes == body_.substr(0, sink.bytes.size()));
    if (!c.may_be_less) {
      EXPECT_EQ(sink.bytes.size(), c.arrives);
    }
  }
}

// A type of its own, so that catching it proves the exception passed through Get without being
// wrapped or turned into another type.
struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingSink : public Sink {
 public:
  void Write(const char*, size_t) override { throw SinkFailure("disk full"); }
};

TEST_F(WinHttpClientTest, ExceptionsFromSinkAndProgressReachTheCallerUnchanged) {
  FaultServer server(root_.path());
  auto client = CreateHttpClient();
  StringSink collecting;
  ThrowingSink throwing;
  const ProgressFn throwing_progress = [](int64_t, int64_t) { throw SinkFailure("cancelled"); };
  const struct {
    Sink* sink;
    const ProgressFn* progress;
    const char* message;
  } cases[] = {{&throwing, nullptr, "disk full"}, {&collecting, &throwing_progress, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      client->Get(server.Url("/body.bin"), *c.sink, c.progress ? *c.progress : ProgressFn{});
      ADD_FAILURE() << "nothing thrown";
    } catch (const SinkFailure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    StringSink sink;  // the aborted transfer leaves the client usable
    EXPECT_EQ(client->Get(server.Url("/body.bin"), sink), 200);
    EXPECT_TRUE(sink.bytes == body_);
  }
}

TEST_F(WinHttpClientTest, ProgressCountsUpToTheTotal) {
  FaultServer server(root_.path(), R"({"/no-length": {"body_file": "body.bin", "no_length": true}})");
  for (const char* path : {"/body.bin", "/no-length"}) {
    SCOPED_TRACE(path);
    const bool length_known = path == std::string("/body.bin");
    std::vector<std::pair<int64_t, int64_t>> calls;
    StringSink sink;
    ASSERT_EQ(CreateHttpClient()->Get(server.Url(path), sink,
                                      [&](int64_t received, int64_t total) {
                                        // Progress is reported after the sink has the bytes, so
                                        // both counts agree in every call.
                                        EXPECT_EQ(received, static_cast<int64_t>(sink.bytes.size()));
                                        calls.emplace_back(received, total);
                                      }),
              200);
    ASSERT_GT(calls.size(), 1u);
    const int64_t size = static_cast<int64_t>(body_.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
      }
      // Without a length in the answer the total is given as -1 in every call, the last one
      // included.
      EXPECT_EQ(calls[i].second, length_known ? size : -1);
    }
    EXPECT_EQ(calls.back().first, size);
  }
}

TEST_F(WinHttpClientTest, OneClientReusesItsConnection) {
  FaultServer server(root_.path());
  auto client = CreateHttpClient();
  for (const char* path : {"/body.bin", "/missing.bin", "/body.bin"}) {
    StringSink sink;
    client->Get(server.Url(path), sink);
  }
  // All three requests must have reached the server, or a single connection would prove nothing.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
}

}  // namespace
}  // namespace norv::http

// The HTTP client against a real server on 127.0.0.1 (tests/tools/fault_server.py).
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::http {
namespace {

using test::FaultServer;
using test::TempDir;

class StringSink : public Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every byte value, NUL first, over several write callbacks' worth of data.
std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return body;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Body served at /body.bin, large enough to arrive in many pieces.
  const std::string body_ = BinaryBody(300 * 1000);
  TempDir root_;

  void SetUp() override { test::WriteFile(root_ / "body.bin", body_); }
};

TEST_F(HttpClientTest, Status200DeliversTheExactBytes) {
  FaultServer server(root_.path());
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/body.bin"), sink), 200);
  EXPECT_EQ(sink.bytes.size(), body_.size());
  EXPECT_TRUE(sink.bytes == body_);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"/body.bin"});
}

TEST_F(HttpClientTest, OtherStatusesAreReturnedWithTheirBodyNotThrown) {
  FaultServer server(root_.path(), R"({
    "/VERSION.XML": {"status": 500, "body": "boom"},
    "/gone": {"status": 410, "body": ""}
  })");
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/missing.bin", 404, "Not found\n"},
      {"/VERSION.XML", 500, "boom"},
      {"/gone", 410, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    EXPECT_EQ(CreateHttpClient()->Get(server.Url(c.path), sink), c.status);
    EXPECT_EQ(sink.bytes, c.body);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalBody) {
  // Three hops: relative, relative, then absolute to another server.
  FaultServer final_server(root_.path());
  FaultServer server(root_.path(), R"({
    "/start": {"redirect": "/hop1", "body": "moved 1"},
    "/hop1": {"redirect": "hop2", "status": 301, "body": "moved 2"},
    "/hop2": {"redirect": ")" + final_server.Url("/body.bin") + R"(", "status": 307, "body": "moved 3"}
  })");
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/start"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/start", "/hop1", "/hop2"}));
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
  {
    FaultServer server(root_.path(), RedirectChain(6));
    StringSink sink;
    EXPECT_THROW(CreateHttpClient()->Get(server.Url("/r1"), sink), HttpError);
    EXPECT_EQ(server.Requests().size(), 6u);  // the sixth redirect is not followed
    EXPECT_EQ(sink.bytes, "");
  }
}

TEST_F(HttpClientTest, RedirectLoopAndForeignProtocolFail) {
  FaultServer server(root_.path(), R"({
    "/loop-a": {"redirect": "/loop-b"}, "/loop-b": {"redirect": "/loop-a"},
    "/ftp": {"redirect": "ftp://127.0.0.1/body.bin"},
    "/file": {"redirect": "file:///etc/passwd"}
  })");
  for (const char* path : {"/loop-a", "/ftp", "/file"}) {
    SCOPED_TRACE(path);
    StringSink sink;
    try {
      CreateHttpClient()->Get(server.Url(path), sink);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_STRNE(e.what(), "");
    }
    EXPECT_EQ(sink.bytes, "");
  }
}

TEST_F(HttpClientTest, ClosedPortThrowsAReadableMessage) {
  const int port = test::FreePort();
  StringSink sink;
  try {
    CreateHttpClient()->Get("http://127.0.0.1:" + std::to_string(port) + "/VERSION.XML", sink);
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("127.0.0.1 port " + std::to_string(port)), std::string::npos) << message;
    EXPECT_NE(message.find("connect"), std::string::npos) << message;
  }
}

TEST_F(HttpClientTest, ConnectTimeoutComesFromTheEnvironment) {
  // A listener whose one-slot accept queue is already taken drops further SYNs, so the
  // client's connect hangs until its time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ScopedEnv env("UPDATENORV_CONNECT_TIMEOUT", "1");
  StringSink sink;
  try {
    CreateHttpClient()->Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", sink);
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
  }
  ::close(filler);
  ::close(listener);
}

TEST_F(HttpClientTest, BrokenTransfersThrowAfterDeliveringWhatArrived) {
  ScopedEnv env("UPDATENORV_STALL_TIMEOUT", "1");
  FaultServer server(root_.path(), R"({
    "/reset": {"body_file": "body.bin", "reset_after": 100000},
    "/truncate": {"body_file": "body.bin", "truncate_after": 100000},
    "/stall": {"body_file": "body.bin", "stall_after": 100000},
    "/silent": {"body_file": "body.bin", "delay_ms": 30000}
  })");
  struct Case {
    const char* path;
    size_t arrives;    // bytes the sink must get
    bool may_be_less;  // a reset may overtake data still in flight
  } cases[] = {
      {"/reset", 100000, true},
      {"/truncate", 100000, false},
      {"/stall", 100000, false},
      {"/silent", 0, false},  // no answer at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StringSink sink;
    try {
      CreateHttpClient()->Get(server.Url(c.path), sink);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_STRNE(e.what(), "");
    }
    ASSERT_LE(sink.bytes.size(), c.arrives);
    EXPECT_TRUE(sink.bytes == body_.substr(0, sink.bytes.size()));
    if (!c.may_be_less) {
      EXPECT_EQ(sink.bytes.size(), c.arrives);
    }
  }
}

struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingSink : public Sink {
 public:
  void Write(const char*, size_t) override { throw SinkFailure("disk full"); }
};

TEST_F(HttpClientTest, ExceptionsFromSinkAndProgressReachTheCallerUnchanged) {
  FaultServer server(root_.path());
  auto client = CreateHttpClient();
  StringSink collecting;
  ThrowingSink throwing;
  const ProgressFn throwing_progress = [](int64_t, int64_t) { throw SinkFailure("cancelled"); };
  struct Case {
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
    // The aborted transfer leaves the client usable.
    StringSink sink;
    EXPECT_EQ(client->Get(server.Url("/body.bin"), sink), 200);
    EXPECT_TRUE(sink.bytes == body_);
  }
}

TEST_F(HttpClientTest, ProgressCountsUpToTheTotal) {
  FaultServer server(root_.path(), R"({"/no-length": {"body_file": "body.bin", "no_length": true}})");
  for (const char* path : {"/body.bin", "/no-length"}) {
    SCOPED_TRACE(path);
    const bool length_known = path == std::string("/body.bin");
    std::vector<std::pair<int64_t, int64_t>> calls;
    StringSink sink;
    ASSERT_EQ(CreateHttpClient()->Get(server.Url(path), sink,
                                      [&](int64_t received, int64_t total) {
                                        // The sink has the bytes before they are counted.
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
      EXPECT_EQ(calls[i].second, length_known ? size : -1);
    }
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

  // A client of its own opens a connection of its own.
  StringSink sink;
  CreateHttpClient()->Get(server.Url("/body.bin"), sink);
  EXPECT_EQ(server.Connections(), 2);
}

}  // namespace
}  // namespace norv::http

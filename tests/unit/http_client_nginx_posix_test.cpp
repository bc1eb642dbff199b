// The HTTP client against nginx: HTTPS with a private certificate authority (trusted only
// through SSL_CERT_FILE or SSL_CERT_DIR, as with the curl tool) and compressed bodies.
// nginx runs on the build machine only, so these cases exist in the Linux build alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "support/nginx_server.h"
#include "support/test_support.h"
#include "support/test_support.h"

namespace norv::http {
namespace {

using test::NginxOptions;
using test::NginxServer;
using test::ScopedEnv;
using test::TempDir;

class StringSink : public Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// The openssl tool of the system ("" when there is none).
std::string OpensslTool() {
  for (const char* path : {"/usr/bin/openssl", "/usr/local/bin/openssl"})
    if (test::Exists(path)) return path;
  return {};
}

void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
  test::RunOptions options;
  options.cwd = cwd;
  const test::ProcessResult r = test::Run(OpensslTool(), args, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    if (OpensslTool().empty()) GTEST_SKIP() << "the openssl tool is not installed";
    // A certificate authority of the test's own, and a server certificate for 127.0.0.1.
    const std::string& dir = keys_.path();
    ASSERT_NO_FATAL_FAILURE(Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                     "/CN=UpdateNorv test authority"},
                                    dir));
    ASSERT_NO_FATAL_FAILURE(Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj",
                                     "/CN=Someone else's authority"},
                                    dir));
    ASSERT_NO_FATAL_FAILURE(Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                                    dir));
    test::WriteFile(keys_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(Openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                                    dir));
    // The hashed name under which OpenSSL looks for an authority in a folder.
    test::RunOptions options;
    options.cwd = dir;
    const test::ProcessResult hash = test::Run(OpensslTool(), {"x509", "-hash", "-noout", "-in", "ca.pem"}, options);
    ASSERT_EQ(hash.exit_code, 0) << hash.err;
    test::WriteFile(keys_ / ("authorities/" + hash.out.substr(0, hash.out.find('\n')) + ".0"),
                    test::ReadFile(keys_ / "ca.pem"));

    test::WriteFile(root_ / "body.txt", body_);
  }

  NginxOptions Tls(const std::string& directives = "") const {
    NginxOptions options;
    options.certificate = keys_ / "server.pem";
    options.key = keys_ / "server.key";
    options.directives = directives;
    return options;
  }

  TempDir keys_, root_;
  const std::string body_ = std::string(200000, 'a') + "end\n";
};

TEST_F(HttpsTest, PrivateAuthorityIsTrustedOnlyWhereTheEnvironmentNamesIt) {
  NginxServer server(root_.path(), Tls());
  const struct {
    const char* name;
    std::optional<std::string> file, dir;
    bool trusted;
  } cases[] = {
      {"system authorities only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", keys_ / "ca.pem", std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, keys_ / "authorities", true},
      {"another authority", keys_ / "other.pem", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    ScopedEnv bundle("CURL_CA_BUNDLE", std::nullopt);
    StringSink sink;
    if (c.trusted) {
      EXPECT_EQ(CreateHttpClient()->Get(server.Url("/body.txt"), sink), 200);
      EXPECT_TRUE(sink.bytes == body_);
      continue;
    }
    try {
      CreateHttpClient()->Get(server.Url("/body.txt"), sink);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::kTls) << e.what();
      EXPECT_EQ(std::string(e.what()), "Не удалось получить " + server.Url("/body.txt") +
                                           ": сертификат сервера не принят")
          << e.what();
    }
    EXPECT_TRUE(sink.bytes.empty());
  }
}

TEST_F(HttpsTest, RedirectFromHttpsDownToHttpIsRefused) {
  NginxServer plain(root_.path());
  NginxServer secure(root_.path(), Tls("location = /down { return 302 " + plain.Url("/body.txt") +
                                       "; } location = /up { return 302 /body.txt; }"));
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(secure.Url("/up"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
  sink.bytes.clear();
  try {
    CreateHttpClient()->Get(secure.Url("/down"), sink);
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kRedirect);
    EXPECT_EQ(std::string(e.what()), "Не удалось получить " + secure.Url("/down") +
                                         ": перенаправление с HTTPS на HTTP отклонено (" +
                                         plain.Url("/body.txt") + ")");
  }
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(plain.AccessLog(), "");
}

TEST_F(HttpsTest, ServerThatOffersHttp2IsSpokenToInHttp2) {
  NginxOptions options = Tls();
  options.http2 = true;
  NginxServer server(root_.path(), options);
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  StringSink sink;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/body.txt"), sink), 200);
  EXPECT_TRUE(sink.bytes == body_);
  EXPECT_NE(server.AccessLog().find("200 GET /body.txt HTTP/2.0"), std::string::npos) << server.AccessLog();
}

// Transfers in flight at once: a server that speaks HTTP/2 carries them all as streams of
// one connection; one that speaks HTTP/1.1 over TLS gets several connections, each kept for
// later transfers. Either way every body arrives whole.
TEST_F(HttpsTest, ParallelTransfersShareOneConnectionWhereTheServerSpeaksHttp2) {
  for (int i = 0; i < 24; ++i)
    test::WriteFile(root_ / ("f" + std::to_string(i)), std::string(20000 + i * 997, char('a' + i)));
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxOptions options = Tls();
    options.http2 = http2;
    options.log_connections = true;
    NginxServer server(root_.path(), options);
    std::vector<StringSink> sinks(24);
    std::vector<Transfer> transfers;
    for (int i = 0; i < 24; ++i) {
      Transfer t;
      t.url = server.Url("/f" + std::to_string(i));
      t.sink = &sinks[i];
      t.done = [](int status, std::exception_ptr error) {
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(error);
      };
      transfers.push_back(std::move(t));
    }
    ParallelGet(HttpOptions{}, 6).Run(std::move(transfers));
    for (int i = 0; i < 24; ++i)
      EXPECT_TRUE(sinks[i].bytes == std::string(20000 + i * 997, char('a' + i))) << i;

    // nginx logs a request once its answer has gone out, which may be just after the
    // client has read it.
    std::string access_log;
    for (int waited = 0; waited < 100; ++waited) {
      access_log = server.AccessLog();
      if (std::count(access_log.begin(), access_log.end(), '\n') >= 24) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::set<std::string> connections;
    std::istringstream log(access_log);
    int requests = 0;
    for (std::string line; std::getline(log, line); ++requests) {
      EXPECT_NE(line.find(http2 ? " HTTP/2.0 " : " HTTP/1.1 "), std::string::npos) << line;
      connections.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(requests, 24);
    if (http2) {
      EXPECT_EQ(connections.size(), 1u) << access_log;
    } else {  // in parallel, and each connection kept for later transfers
      EXPECT_GT(connections.size(), 1u) << access_log;
      EXPECT_LT(connections.size(), 24u) << access_log;
    }
  }
}

// Over HTTP/2 the transfers in flight are streams: once the server is seen to multiplex,
// far more than six go at once (each held open here by a slow answer); over HTTP/1.1 the
// six connections stay the limit. Every client tells which it got.
TEST_F(HttpsTest, Http2CarriesMoreTransfersAtOnceThanHttp11Connections) {
  // nginx sends the first second's worth at once and the rest a second later: each
  // transfer stays open about a second.
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) test::WriteFile(root_ / ("slow/f" + std::to_string(i)), std::string(16000, 'x'));
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxOptions options = Tls("location /slow/ { limit_rate 8k; }");
    options.http2 = http2;
    NginxServer server(root_.path(), options);
    StringSink probe;
    auto client = CreateHttpClient();
    ASSERT_EQ(client->Get(server.Url("/slow/f0"), probe), 200);
    EXPECT_EQ(client->Multiplexed(), http2);

    struct CountingSink : Sink {
      std::atomic<int>* in_flight = nullptr;
      std::atomic<int>* most = nullptr;
      bool started = false;
      void Write(const char*, size_t) override {
        if (started) return;
        started = true;
        const int now = ++*in_flight;
        for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
        }
      }
    };
    std::atomic<int> in_flight{0}, most{0};
    std::vector<CountingSink> sinks(kFiles);
    std::vector<Transfer> transfers;
    for (int i = 0; i < kFiles; ++i) {
      sinks[i].in_flight = &in_flight;
      sinks[i].most = &most;
      Transfer t;
      t.url = server.Url("/slow/f" + std::to_string(i));
      t.sink = &sinks[i];
      t.done = [&, i](int status, std::exception_ptr error) {
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(error);
        if (sinks[i].started) --in_flight;
      };
      transfers.push_back(std::move(t));
    }
    ParallelGet(HttpOptions{}, 6).Run(std::move(transfers));
    if (http2)
      EXPECT_GT(most.load(), 6);
    else
      EXPECT_LE(most.load(), 6);
  }
}

// A run over one HTTP/2 connection that its caller ends: the stream that crawls is
// abandoned with the rest, and Run returns with the caller's exception.
TEST_F(HttpsTest, ParallelRunOverHttp2EndsOnTheCallersExceptionWhileAStreamCrawls) {
  test::WriteFile(root_ / "slow/big", std::string(1 << 20, 'b'));
  for (int i = 0; i < 4; ++i) test::WriteFile(root_ / ("f" + std::to_string(i)), "body");
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  NginxOptions options = Tls("location /slow/ { limit_rate 4k; }");
  options.http2 = true;
  NginxServer server(root_.path(), options);
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
  };
  std::vector<StringSink> sinks(5);
  std::vector<Transfer> transfers;
  for (int i = 0; i < 5; ++i) {
    Transfer t;
    t.url = server.Url(i == 0 ? "/slow/big" : "/f" + std::to_string(i - 1));
    t.sink = &sinks[i];
    t.done = [i](int, std::exception_ptr) {
      if (i > 0) throw Stop();
    };
    transfers.push_back(std::move(t));
  }
  EXPECT_THROW(ParallelGet(HttpOptions{}, 6).Run(std::move(transfers)), Stop);
  EXPECT_LT(sinks[0].bytes.size(), size_t{1} << 20);
}

TEST_F(HttpsTest, CompressedBodyFromNginxArrivesDecoded) {
  NginxOptions options;
  options.directives = "gzip on; gzip_types *; gzip_min_length 1;";
  NginxServer server(root_.path(), options);
  StringSink sink;
  int64_t last_total = 0;
  EXPECT_EQ(CreateHttpClient()->Get(server.Url("/body.txt"), sink,
                                    [&](int64_t, int64_t total) { last_total = total; }),
            200);
  EXPECT_TRUE(sink.bytes == body_) << sink.bytes.size() << " bytes";
  EXPECT_EQ(last_total, -1);  // nginx compresses on the fly: no length announced
}

// nginx answers a static file's validators with 304, over plain HTTP and over HTTP/2 (where
// header names arrive in lower case), and with 200 and new validators once the file changed.
TEST_F(HttpsTest, NginxAnswersTheValidatorsItGaveWith304) {
  ScopedEnv file("SSL_CERT_FILE", keys_ / "ca.pem");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS, HTTP/2" : "HTTP/1.1");
    test::WriteFile(root_ / "UPDATE.XML", "<list>1</list>");
    NginxOptions options = tls ? Tls() : NginxOptions{};
    options.http2 = tls;
    NginxServer server(root_.path(), options);
    auto client = CreateHttpClient();
    const auto get = [&](const std::string& if_none_match, const std::string& if_modified_since,
                         ResponseValidators& validators, std::string& body) {
      StringSink sink;
      RequestOptions request;
      request.if_none_match = if_none_match;
      request.if_modified_since = if_modified_since;
      request.validators_out = &validators;
      const int status = client->Get(server.Url("/UPDATE.XML"), sink, {}, request);
      body = sink.bytes;
      return status;
    };
    ResponseValidators first, again, by_time, changed;
    std::string body;
    ASSERT_EQ(get("", "", first, body), 200);
    EXPECT_EQ(body, "<list>1</list>");
    ASSERT_FALSE(first.etag.empty());
    ASSERT_FALSE(first.last_modified.empty());

    EXPECT_EQ(get(first.etag, "", again, body), 304);
    EXPECT_EQ(body, "");
    EXPECT_EQ(again.etag, first.etag);
    EXPECT_EQ(get("", first.last_modified, by_time, body), 304);
    EXPECT_EQ(body, "");

    test::WriteFile(root_ / "UPDATE.XML", "<list>2, longer</list>");
    EXPECT_EQ(get(first.etag, first.last_modified, changed, body), 200);
    EXPECT_EQ(body, "<list>2, longer</list>");
    EXPECT_NE(changed.etag, first.etag);

    std::string access_log;
    for (int waited = 0; waited < 100; ++waited) {
      access_log = server.AccessLog();
      if (std::count(access_log.begin(), access_log.end(), '\n') >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string protocol = tls ? " HTTP/2.0" : " HTTP/1.1";
    EXPECT_EQ(access_log, "200 GET /UPDATE.XML" + protocol + "\n304 GET /UPDATE.XML" + protocol +
                              "\n304 GET /UPDATE.XML" + protocol + "\n200 GET /UPDATE.XML" + protocol + "\n");
  }
}

}  // namespace
}  // namespace norv::http

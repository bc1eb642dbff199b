// Clients behind a real reverse cache (Varnish) that keeps every 200 and 404 for a day, as a
// CDN with aggressive defaults would, in front of nginx serving the release root. What
// changes in place passes it (asked with "Cache-Control: no-cache"), and a copy it kept
// broken or missing is asked for once more past it.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "e2e/e2e_support.h"
#include "support/nginx_server.h"
#include "support/varnish_cache.h"

namespace norv::test::e2e {
namespace {

const std::string kNextVersion = "2.5.0.18";

std::string Done(const std::string& version) {
  return "Обновление завершено: установлена версия " + version;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The publisher's program folder for `version`: the main application carries no version of
// its own, so a version file beside it names the release; one file changes with it.
std::map<std::string, std::string> ReleaseFiles(const std::string& version) {
  std::string logo;
  for (int i = 0; i < 70000; ++i) logo += static_cast<char>((i * 131 + i / 7) & 0xFF);
  std::map<std::string, std::string> files{
      {"Tamrik.exe", ReadFile(PeFixture("no-version.exe"))},
      {"Tamrik.exe.version", version + "\n"},
      {"readme.txt", "Tamrik " + version + "\r\n"},
      {"data/config.ini", "[main]\r\nlevel=5\r\n"},
      {"data/img/logo.png", logo},
  };
  // Enough rows that the list outweighs the descriptor many times over, as it does in life.
  for (int i = 0; i < 40; ++i)
    files["help/page-" + std::to_string(i) + ".html"] = "<p>page " + std::to_string(i) + "</p>\n";
  return files;
}

// One answer as a plain client gets it: no cache directive, so whatever the cache keeps.
struct Answer {
  int status = 0;
  std::string body;
};

Answer PlainGet(const std::string& url) {
  RunOptions options;
  options.timeout_seconds = 30;
  const ProcessResult r =
      Run("/usr/bin/curl", {"-s", "--noproxy", "*", "-w", "\n%{http_code}", url}, options);
  const size_t end = r.out.rfind('\n');
  if (r.exit_code != 0 || end == std::string::npos) return {};
  return {std::atoi(r.out.c_str() + end + 1), r.out.substr(0, end)};
}

// The origin's access log lines from `first` on: "<status> <request line> <bytes sent>".
struct OriginRequests {
  std::vector<std::string> lines;
  long long bytes = 0;
  size_t For(const std::string& path) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return Contains(line, " " + path + " "); });
  }
};

class BehindCacheTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    if (VarnishExecutable().empty()) GTEST_SKIP() << "varnishd is not installed";
    ReleaseSandboxTest::SetUp();
    NginxOptions options;
    options.log_bytes_sent = true;
    origin_ = std::make_unique<NginxServer>(release_root_, options);
    cache_ = std::make_unique<VarnishCache>(origin_->port());
  }

  // -mkrel of the publisher's folder as `version` (the files of the release before replace
  // those of the one before).
  void Publish(const std::string& version) {
    for (const auto& [name, bytes] : ReleaseFiles(version)) WriteFile(publisher_ + "/" + name, bytes);
    WriteFile(publisher_ + "/updconf.ini",
              "[update]\r\nMainFile=Tamrik.exe\r\n[excludes]\r\n1=updconf.ini\r\n2=INCLUDE_VERSION.txt\r\n");
    if (publisher_exe_.empty()) publisher_exe_ = InstallUpdater(publisher_);
    const ProcessResult r = test::Run(publisher_exe_, {"-mkrel"}, UpdaterOptions(publisher_, tmp_));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(Exists(release_root_ + "/" + version + "/UPDATE.XML")) << r.out << r.err;
  }

  // A new installation with nothing but the updater and its configuration.
  std::string MakeClient(const std::string& name, const std::string& url) {
    const std::string dir = root_ + "/" + name;
    InstallUpdater(dir);
    WriteFile(dir + "/updconf.ini", "[update]\r\nURL=" + url + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    return dir;
  }

  ProcessResult Update(const std::string& client) {
    return test::Run(client + "/UpdateNorv", {"-update"}, UpdaterOptions(client, tmp_));
  }

  // The client holds exactly the files of the release `version`.
  ::testing::AssertionResult Holds(const std::string& client, const std::string& version) {
    std::map<std::string, std::string> want = Files(release_root_ + "/" + version);
    want.erase("UPDATE.XML");
    std::map<std::string, std::string> have = Installation(client);
    have.erase("updconf.ini");
    std::erase_if(have, [](const auto& entry) { return entry.first.back() == '/'; });
    return SameEntries(have, want);
  }

  size_t OriginLogSize() const { return Lines(origin_->AccessLog()).size(); }

  OriginRequests OriginSince(size_t first) const {
    OriginRequests requests;
    const std::vector<std::string> lines = Lines(origin_->AccessLog());
    for (size_t i = first; i < lines.size(); ++i) {
      requests.lines.push_back(lines[i]);
      requests.bytes += std::atoll(lines[i].c_str() + lines[i].rfind(' ') + 1);
    }
    return requests;
  }

  std::string publisher_exe_;
  std::unique_ptr<NginxServer> origin_;
  std::unique_ptr<VarnishCache> cache_;
};

TEST_F(BehindCacheTest, NewReleasePassesACacheThatKeptTheOldDescriptor) {
  Publish(kReleaseVersion);
  const std::string client = MakeClient("client", cache_->Url("/"));
  const ProcessResult first = Update(client);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_TRUE(Holds(client, kReleaseVersion));

  Publish(kNextVersion);
  // The cache still hands the old descriptor to whoever does not insist.
  const Answer kept = PlainGet(cache_->Url("/VERSION.XML"));
  ASSERT_EQ(kept.status, 200);
  ASSERT_TRUE(Contains(kept.body, kReleaseVersion) && !Contains(kept.body, kNextVersion)) << kept.body;

  const ProcessResult second = Update(client);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.out, Done(kNextVersion))) << second.out;
  EXPECT_TRUE(Holds(client, kNextVersion));
}

// What the origin serves first in place of a file of the release.
enum class Fault { kMissing, kTruncated, kZeroed };

struct CachedFaultCase {
  const char* name;
  std::string path;  // below the version folder
  Fault fault;
  int first_exit;  // of the run that met it at the origin
};

void PrintTo(const CachedFaultCase& c, std::ostream* os) { *os << c.name; }

class CachedFaultTest : public BehindCacheTest,
                        public ::testing::WithParamInterface<CachedFaultCase> {};

// A client meets the fault at the origin, so the cache keeps it; the origin is then put
// right, and the next client (and the next run of the first) asks past the cache's copy.
TEST_P(CachedFaultTest, NextRunAsksPastTheCachedCopy) {
  const CachedFaultCase& c = GetParam();
  Publish(kReleaseVersion);
  const std::string path = release_root_ + "/" + kReleaseVersion + "/" + c.path;
  const std::string good = ReadFile(path);
  switch (c.fault) {
    case Fault::kMissing: fs::remove(PathOf(path)); break;
    case Fault::kTruncated: WriteFile(path, good.substr(0, good.size() / 3)); break;
    case Fault::kZeroed: WriteFile(path, std::string(good.size(), '\0')); break;
  }

  const std::string early = MakeClient("early", cache_->Url("/"));
  const ProcessResult first = Update(early);
  EXPECT_EQ(first.exit_code, c.first_exit) << first.out << first.err;
  EXPECT_FALSE(Exists(early + "/readme.txt")) << "nothing is installed from half a release";
  // The second ask is the run's own business: the failure is told once.
  const std::vector<std::string> lines = Lines(first.out);
  const auto told = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return StartsWith(line, kDownloadFailed) || StartsWith(line, kListDamaged);
  });
  EXPECT_LE(told, 1) << first.out;

  WriteFile(path, good);
  const std::string address = "/" + kReleaseVersion + "/" + c.path;
  const Answer kept = PlainGet(cache_->Url(address));
  ASSERT_NE(kept.body, good) << "the cache was to keep the broken copy";
  ASSERT_EQ(kept.status, c.fault == Fault::kMissing ? 404 : 200);

  const std::string next = MakeClient("next", cache_->Url("/"));
  const size_t logged = OriginLogSize();
  const ProcessResult second = Update(next);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.out, Done(kReleaseVersion))) << second.out;
  EXPECT_FALSE(Contains(second.out, kDownloadFailed)) << second.out;
  EXPECT_TRUE(Holds(next, kReleaseVersion));
  // Asked past the cache once, not more: the cache answered the first ask.
  EXPECT_EQ(OriginSince(logged).For(address), 1u) << origin_->AccessLog();

  const ProcessResult again = Update(early);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(Holds(early, kReleaseVersion));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachedFaultTest,
    ::testing::Values(
        CachedFaultCase{"file_caught_half_uploaded", "data/img/logo.png", Fault::kTruncated, 5},
        CachedFaultCase{"file_of_its_size_not_yet_written", "data/img/logo.png", Fault::kZeroed, 5},
        CachedFaultCase{"file_not_yet_uploaded", "data/config.ini", Fault::kMissing, 5},
        // VERSION.XML raced ahead of its folder's list.
        CachedFaultCase{"list_not_yet_uploaded", "UPDATE.XML", Fault::kMissing, 3},
        CachedFaultCase{"list_caught_half_uploaded", "UPDATE.XML", Fault::kTruncated, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// What an up-to-date installation's poll costs the origin: the descriptor, and the list
// unless the cache holds it; asked for conditionally, an unchanged list is a bodiless 304, so
// the poll stays under 2 KB direct too.
TEST_F(BehindCacheTest, UpToDatePollCostsTheOriginAtMostTwoRequestsAndTwoKilobytes) {
  Publish(kReleaseVersion);
  const std::vector<std::pair<std::string, std::string>> routes{{"direct", origin_->Url("/")},
                                                                {"cached", cache_->Url("/")}};
  for (const auto& [route, url] : routes) {
    SCOPED_TRACE(route);
    const std::string client = MakeClient(route, url);
    const ProcessResult install = Update(client);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    const size_t logged = OriginLogSize();
    const ProcessResult poll = Update(client);
    ASSERT_EQ(poll.exit_code, 0) << poll.out << poll.err;
    EXPECT_TRUE(Contains(poll.out, kUpToDate + kReleaseVersion)) << poll.out;
    const OriginRequests cost = OriginSince(logged);
    std::string listed;
    for (const std::string& line : cost.lines) listed += "  " + line + "\n";
    EXPECT_LE(cost.lines.size(), 2u) << listed;
    EXPECT_EQ(cost.For("/VERSION.XML"), 1u) << "the descriptor passes the cache\n" << listed;
    // The list is asked with its validators: an unchanged one comes back as a bodiless 304.
    EXPECT_LT(cost.bytes, 2048) << listed;
    std::cout << "[ cost     ] up-to-date poll, " << route << ": " << cost.lines.size()
              << " requests, " << cost.bytes << " bytes at the origin\n" << listed;
    RecordProperty(route + "_origin_requests", static_cast<int>(cost.lines.size()));
    RecordProperty(route + "_origin_bytes", static_cast<int>(cost.bytes));
  }
}

}  // namespace
}  // namespace norv::test::e2e

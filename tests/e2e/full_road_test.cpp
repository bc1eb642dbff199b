// The whole road over real HTTP: a publisher makes a release with the program itself, nginx
// serves the release root, and a stale installation brings itself up to date from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/e2e_support.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

// The publisher's program folder, by relative path. The updater and the main application
// are added by the test.
const std::map<std::string, std::string>& PublisherFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::string logo;
    for (int i = 0; i < 70000; ++i) logo += static_cast<char>((i * 131 + i / 7) & 0xFF);
    return std::map<std::string, std::string>{
        {"readme.txt", "Tamrik 2.5\r\n"},
        {"empty.flag", ""},
        {"data/config.ini", "[main]\r\nlevel=5\r\n"},
        {"data/empty.dat", ""},
        {"data/img/logo.png", logo},
        {"Документы/отчёт за май.txt", "отчёт\r\n"},
        {"my file #1.txt", "blank and hash\n"},
        {"lib/tool.sh", "#!/bin/sh\necho tool\n"},
    };
  }();
  return files;
}

class FullRoadTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    ReleaseSandboxTest::SetUp();
    // nginx serves whatever the folder holds when asked, so it can start before the
    // release exists and the publisher can ship the address in its updconf.ini.
    server_ = std::make_unique<NginxServer>(release_root_);
    config_ = "[update]\r\nURL=" + server_->Url("/") + "\r\n";
  }

  void Publish() {
    for (const auto& [name, bytes] : PublisherFiles()) WriteFile(publisher_ + "/" + name, bytes);
    WriteFile(publisher_ + "/Tamrik.exe", MainAppBytes());
    WriteFile(publisher_ + "/updconf.ini", config_);
    publisher_exe_ = InstallUpdater(publisher_);
    const ProcessResult r = test::Run(publisher_exe_, {"-mkrel"}, UpdaterOptions(publisher_, tmp_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    release_ = release_root_ + "/" + kReleaseVersion;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML")) << r.out << r.err;
  }

  // An installation of an earlier release: some files changed, some missing, some the
  // server no longer has.
  void MakeStaleClient() {
    client_exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini", config_);
    WriteFile(client_ + "/Tamrik.exe", ReadFile(PeFixture("no-version.exe")));
    WriteFile(client_ + "/readme.txt", PublisherFiles().at("readme.txt"));
    WriteFile(client_ + "/empty.flag", "");
    WriteFile(client_ + "/data/config.ini", "[main]\r\nlevel=4\r\n");
    WriteFile(client_ + "/my file #1.txt", "blank and hash, old\n");
    WriteFile(client_ + "/stale.tmp", "left from 2.4\n");
    WriteFile(client_ + "/old/obsolete.txt", "gone in 2.5\n");
  }

  ProcessResult Update() {
    return test::Run(client_exe_, {"-update"}, UpdaterOptions(client_, tmp_));
  }

  std::string config_;
  std::string publisher_exe_, client_exe_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(FullRoadTest, StaleInstallationBecomesTheRelease) {
  Publish();
  MakeStaleClient();

  const ProcessResult first = Update();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");

  std::vector<std::string> expected = HeadLines();
  for (const char* name :
       {"Tamrik.exe", "data\\config.ini", "my file #1.txt", "stale.tmp", "old\\obsolete.txt"})
    expected.push_back(kDeletingFile + name);
  expected.push_back(kDownloading);
  for (const char* name :
       {"Tamrik.exe", "data\\config.ini", "data\\empty.dat", "data\\img\\logo.png",
        "Документы\\отчёт за май.txt", "my file #1.txt", "lib\\tool.sh"})
    expected.push_back(kDownloadingFile + name);
  expected.push_back(kDone);
  EXPECT_EQ(CanonicalLog(Lines(first.out)), CanonicalLog(expected)) << first.out;

  // Every file of the release, byte for byte, and nothing else: the publisher's folder as
  // it was released.
  std::map<std::string, std::string> want = Files(release_);
  want.erase("UPDATE.XML");
  std::map<std::string, std::string> published = Files(publisher_);
  published.erase("INCLUDE_VERSION.txt");
  EXPECT_TRUE(SameEntries(want, published));
  EXPECT_TRUE(SameEntries(Files(client_), want));
  EXPECT_FALSE(Exists(client_ + "/stale.tmp"));
  EXPECT_FALSE(Exists(client_ + "/UPDATE.XML"));
  EXPECT_TRUE(IsExecutableFile(client_ + "/lib/tool.sh"));
  EXPECT_FALSE(AnyExecBit(client_ + "/data/config.ini"));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the version query leaves its file behind";

  // The names went out percent-encoded, and nginx found the files by them.
  const std::string access = server_->AccessLog();
  EXPECT_NE(access.find("200 GET /2.5.0.17/my%20file%20%231.txt HTTP/1.1"), std::string::npos)
      << access;
  EXPECT_NE(
      access.find("200 GET /2.5.0.17/%D0%94%D0%BE%D0%BA%D1%83%D0%BC%D0%B5%D0%BD%D1%82%D1%8B/"),
      std::string::npos)
      << access;
  for (const std::string& line : Lines(access)) EXPECT_TRUE(StartsWith(line, "200 ")) << line;

  // Up to date: the second run fetches nothing, touches nothing, and says so.
  const auto before = Snapshot(client_);
  const ProcessResult second = Update();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(Lines(second.out), UpToDateLines());
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(FullRoadTest, GetverWritesTheReleaseVersion) {
  Publish();
  TempDir work;
  const ProcessResult r = test::Run(publisher_exe_, {"-getver", "/URL", server_->Url("/")},
                                    UpdaterOptions(work.path(), tmp_));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(work / "version"), "2.5.0.17\r\n");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "VERSION.XML stays in the temporary folder";
}

TEST(GetverTest, UnreachableServerWritesNoVersion) {
  TempDir sandbox;
  const std::string tmp = sandbox / "tmp", work = sandbox / "work";
  fs::create_directories(tmp);
  const std::string exe = InstallUpdater(sandbox / "app");
  fs::create_directories(work);
  // Bound but not listening: connections are refused, and no other test can take the port.
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() { ::close(fd); }
  } holder;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);

  const ProcessResult r =
      test::Run(exe, {"-getver", "/URL", "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
                UpdaterOptions(work, tmp));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  EXPECT_FALSE(Exists(work + "/version"));
}

}  // namespace
}  // namespace norv::test::e2e

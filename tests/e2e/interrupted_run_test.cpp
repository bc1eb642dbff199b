// Runs that do not go as planned: the server goes away, the user stops the run, the server
// cannot be reached at all. Whatever happens, every file of the installation holds either
// its old or its new content, and every run says how it ended. (Killed runs: in
// killed_run_test.cpp, which both builds run.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "e2e/e2e_support.h"
#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

// --- A failed transfer ends the pass: one error, old copies stay -------------------------

struct TransportFault {
  const char* name;
  const char* rule;
};
void PrintTo(const TransportFault& fault, std::ostream* os) { *os << fault.name; }

const TransportFault kTransportFaults[] = {
    {"ResetMidBody", R"({"reset_after": 1000})"},
    {"TruncatedBody", R"({"truncate_after": 1000})"},
    {"StalledBody", R"({"stall_after": 1000})"},
};

class TransportFaultTest : public InterruptedRunTest,
                           public ::testing::WithParamInterface<TransportFault> {};

TEST_P(TransportFaultTest, EndsThePassAfterOneErrorAndKeepsTheOldCopies) {
  Publish(20, 4000);
  // Every file of the release fails that way; the descriptor and the manifest do not.
  FaultServer server(release_root_, std::string(R"({"/VERSION.XML": {}, "/2.5.0.17/UPDATE.XML": {}, "*": )") +
                                        GetParam().rule + "}");
  MakeClient(server.Url("/"));

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The file being fetched, its failure, and the closing line that counts the rest.
  EXPECT_TRUE(StartsWith(lines[lines.size() - 3], kDownloadingFile)) << r.out;
  EXPECT_TRUE(StartsWith(lines[lines.size() - 2], kDownloadFailed)) << r.out;
  EXPECT_TRUE(StartsWith(lines.back(), kInterrupted + "ошибка подключения к серверу " +
                                          server.Url("/") + ": "))
      << r.out;
  int to_fetch = 0;
  for (const auto& [name, bytes] : new_files_)
    to_fetch += !old_files_.count(name) || old_files_.at(name) != bytes;
  EXPECT_NE(lines.back().find("не загружено файлов: " + std::to_string(to_fetch) + ","),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return StartsWith(l, kDownloadingFile); }),
            1)
      << r.out;

  ExpectEachFileOldOrNew("after the run");
  EXPECT_EQ(OldCopies(), 20);
  EXPECT_FALSE(Exists(client_ + "/stale.txt"));  // the deletion pass ran before
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportFaultTest, ::testing::ValuesIn(kTransportFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptedRunTest, ServerGoneAfterSomeFilesGivesOneErrorAndAClosingLine) {
  Publish(30, 20000);
  auto server = std::make_unique<FaultServer>(release_root_, R"({"*": {"delay_ms": 40}})");
  MakeClient(server->Url("/"));

  auto run = std::async(std::launch::async, [&] { return Update(); });
  // Two version queries and the manifest, then five files: the server goes away.
  ASSERT_TRUE(WaitUntil([&] { return server->Requests().size() >= 3 + 5; }));
  server.reset();
  const ProcessResult r = run.get();

  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  EXPECT_TRUE(StartsWith(Lines(r.out).back(), kInterrupted)) << r.out;
  ExpectEachFileOldOrNew("after the server went away");
  EXPECT_GE(OldCopies(), 20);
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});

  // The next run, with the server back, completes the update.
  NginxServer nginx(release_root_);
  WriteFile(client_ + "/updconf.ini",
            "[update]\r\nURL=" + nginx.Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
  const ProcessResult again = Update();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Lines(again.out).back(), kDone) << again.out;
  ExpectClientIsTheRelease();
}

// --- Stopped by the user ------------------------------------------------------------------

TEST_F(InterruptedRunTest, CtrlCInTheConsoleStopsAtASafePoint) {
  // The main application: a script that would leave a mark were it started.
  const std::string start = "#!/bin/sh\ntouch \"" + root_ + "/started\"\n";
  Publish(10, 200000, {{"start.sh", start}});
  old_files_["start.sh"] = start;
  // Slow answers: the interrupt arrives while a file is on its way.
  FaultServer server(release_root_, R"({"*": {"delay_ms": 300}})");
  MakeClient(server.Url("/"));
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server.Url("/") +
                                          "\r\nMainFile=start.sh\r\n[excludes]\r\n1=updconf.ini\r\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);

  ChildProcess child(client_exe_, {"-update"}, Options());
  ASSERT_TRUE(WaitUntil([&] { return child.Out().find(kDownloadingFile) != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(child.Interrupt());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Wait(std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - sent;
  if (child.ended_by_interrupt()) GTEST_SKIP() << "this build's console view does not catch Ctrl+C";

  EXPECT_EQ(child.exit_code(), 0);
  const std::vector<std::string> lines = Lines(child.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kCancelled);
  EXPECT_LT(took, std::chrono::seconds(3));  // the current transfer is abandoned, not finished
  EXPECT_GE(OldCopies(), 5);
  ExpectEachFileOldOrNew("after Ctrl+C");
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  // The user stopped the update: the application is not started behind their back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(root_ + "/started"));
}

// --- Every run says how it ended ------------------------------------------------------------

TEST_F(InterruptedRunTest, UpToDateRunSaysSo) {
  Publish(3, 100);
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));
  ASSERT_EQ(Update().exit_code, 0);
  ExpectClientIsTheRelease();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = HeadLines();
  expected.push_back(kUpToDate + kReleaseVersion);
  EXPECT_EQ(Lines(r.out), expected);
  ExpectClientIsTheRelease();
}

// --- No server at all ------------------------------------------------------------------------

// A port that refuses connections for as long as the object lives.
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST_F(InterruptedRunTest, OfflineUpdateReportsOnceAndStillStartsTheMainApplication) {
  Publish(2, 100);
  ClosedPort closed;
  MakeClient(closed.Url());
  // The main application: a script that leaves a mark naming its working directory.
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + closed.Url() +
                                          "\r\nMainFile=start.sh\r\n[excludes]\r\n1=updconf.ini\r\n");
  WriteFile(client_ + "/start.sh", "#!/bin/sh\npwd > \"" + root_ + "/started\"\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);
  const auto before = Snapshot(client_);
  TempDir elsewhere;

  RunOptions options = Options();
  const ProcessResult r = test::Run(client_exe_, {"-update"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return Exists(root_ + "/started"); }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(root_ + "/started"), client_ + "\n");
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(InterruptedRunTest, ServerThatNeverAnswersIsGivenUpAfterTheConnectTimeOut) {
  Publish(2, 100);
  // Accepts connections (the kernel does, from the backlog) but never answers a byte.
  struct Silent {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Silent() {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 16);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
    }
    ~Silent() { ::close(fd); }
  } silent;
  MakeClient("http://127.0.0.1:" + std::to_string(silent.port) + "/");
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=http://127.0.0.1:" +
                                          std::to_string(silent.port) +
                                          "/\r\nMainFile=start.sh\r\n");
  WriteFile(client_ + "/start.sh", "#!/bin/sh\ntouch \"" + root_ + "/started\"\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "2"}, {"UPDATENORV_CONNECT_TIMEOUT", "2"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return Exists(root_ + "/started"); }, std::chrono::seconds(10)));
}

// --- Where the run writes ---------------------------------------------------------------------

TEST_F(InterruptedRunTest, RunFromAnotherWorkingDirectoryTouchesNothingThere) {
  Publish(3, 100);
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));
  // Files of the same names as the installation's, in the folder the run is started from.
  const std::string other = root_ + "/other";
  WriteFile(other + "/stale.txt", "a user's own file\n");
  WriteFile(other + "/files/f0.bin", "another user's file\n");
  WriteFile(other + "/Tamrik.exe", "not the application\n");
  const auto other_before = Snapshot(other);

  RunOptions options = Options();
  options.cwd = other;
  const ProcessResult r = test::Run(client_exe_, {"-update", "/URL", server.Url("/")}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
  EXPECT_TRUE(SameEntries(Snapshot(other), other_before));
  // The configuration is read from the working directory, so nothing excludes the client's
  // own updconf.ini, which the server does not have: it goes like any other stale file.
  EXPECT_TRUE(SameEntries(Files(client_), new_files_));
}

TEST_F(InterruptedRunTest, FileWithA250ByteNameIsUpdated) {
  std::string name;
  for (int i = 0; i < 125; ++i) name += "\xD0\xAF";  // 125 Cyrillic letters: 250 bytes
  Publish(1, 100, {{"long/" + name, "the new content\n"}});
  old_files_["long/" + name] = "the old content\n";
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
  EXPECT_EQ(ReadFile(client_ + "/long/" + name), "the new content\n");
  ExpectClientIsTheRelease();
}

}  // namespace
}  // namespace norv::test::e2e

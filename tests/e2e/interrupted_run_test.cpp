// Runs that do not go as planned: the server goes away, the user closes the window, the
// server cannot be reached at all. Whatever happens, every file of the installation holds
// either its old or its new content, and every run says how it ended. Both builds run these
// cases (Windows: UpdateNorv.exe in its window, under Wine); what the user read is taken
// from the run log, which both keep. (Killed runs: killed_run_test.cpp; Ctrl+C in the
// console view: console_ctrl_c_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/fault_server_socket.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

using std::chrono::seconds;

// --- A failed transfer ends the pass: one error, the old release stays whole ------------

struct TransportFault {
  const char* name;
  const char* rule;
};
void PrintTo(const TransportFault& fault, std::ostream* os) { *os << fault.name; }

// Cut shorter than the smallest file: whichever file the listing order puts first fails.
const TransportFault kTransportFaults[] = {
    {"ResetMidBody", R"({"reset_after": 10})"},
    {"TruncatedBody", R"({"truncate_after": 10})"},
    {"StalledBody", R"({"stall_after": 10})"},
};

class TransportFaultTest : public InterruptedRunTest,
                           public ::testing::WithParamInterface<TransportFault> {};

TEST_P(TransportFaultTest, EndsThePassAfterOneErrorAndLeavesTheOldRelease) {
  Publish(20, 4000);
  // Every file of the release fails that way; the descriptor and the manifest do not.
  FaultServer server(release_root_, std::string(R"({"/VERSION.XML": {}, "/2.5.0.17/UPDATE.XML": {}, "*": )") +
                                        GetParam().rule + "}");
  MakeClient(server.Url("/"));

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "1"}});
  ASSERT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;  // the server was lost
  const LoggedRun run = LastRun(r);
  ASSERT_EQ(run.errors.size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(run.errors[0], kConnectionErrorBox)) << run.errors[0];
  const std::vector<std::string>& lines = run.lines;
  ASSERT_GE(lines.size(), 3u);
  // The file being fetched, its failure, and the closing line that counts the rest.
  EXPECT_TRUE(StartsWith(lines[lines.size() - 3], kDownloadingFile)) << lines[lines.size() - 3];
  EXPECT_TRUE(StartsWith(lines[lines.size() - 2], kDownloadFailed)) << lines[lines.size() - 2];
  // Each says why in plain words, naming the address once.
  for (const std::string& line : {lines[lines.size() - 2], lines.back()})
    EXPECT_EQ(line.find("не удалось получить"), std::string::npos) << line;
  EXPECT_TRUE(StartsWith(lines.back(), kInterrupted + "ошибка подключения к серверу " +
                                          server.Url("/") + ": "))
      << lines.back();
  int to_fetch = 0;
  for (const auto& [name, bytes] : new_files_)
    to_fetch += !old_files_.count(name) || old_files_.at(name) != bytes;
  EXPECT_NE(lines.back().find("; не загружено файлов: " + std::to_string(to_fetch) + "; " + kUnchanged),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return StartsWith(l, kDownloadingFile); }),
            1)
      << ::testing::PrintToString(lines);

  ExpectClientIsTheOldRelease("after the run");
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});  // nothing arrived whole
  EXPECT_TRUE(fs::is_empty(PathOf(tmp_)));
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportFaultTest, ::testing::ValuesIn(kTransportFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptedRunTest, ServerGoneAfterSomeFilesGivesOneErrorAndAClosingLine) {
  Publish(30, 20000);
  auto server = std::make_unique<FaultServer>(release_root_, R"({"*": {"delay_ms": 40}})");
  MakeClient(server->Url("/"));

  auto running = std::async(std::launch::async, [&] { return Update(); });
  // The version query and the manifest, then some files: the server goes away.
  ASSERT_TRUE(WaitUntil([&] { return server->Requests().size() >= 3 + 5; }));
  server.reset();
  const ProcessResult r = running.get();

  ASSERT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;  // the server was lost
  const LoggedRun run = LastRun(r);
  ASSERT_EQ(run.errors.size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(run.errors[0], kConnectionErrorBox)) << run.errors[0];
  ASSERT_FALSE(run.lines.empty());
  EXPECT_TRUE(StartsWith(run.lines.back(), kInterrupted)) << run.lines.back();
  EXPECT_NE(run.lines.back().find(kUnchanged), std::string::npos) << run.lines.back();
  ExpectClientIsTheOldRelease("after the server went away");
  const size_t kept = LeftoverDownloads(client_).size();
  EXPECT_GE(kept, 1u);

  // The next run, with the server back, completes the update, and asks only for the files
  // that did not arrive.
  FaultServer back(release_root_);
  Configure(back.Url("/"));
  const ProcessResult again = Update();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const LoggedRun completed = LastRun(again);
  EXPECT_EQ(completed.errors, std::vector<std::string>{});
  ASSERT_FALSE(completed.lines.empty());
  EXPECT_EQ(completed.lines.back(), kDone);
  ExpectClientIsTheRelease();
  int to_fetch = 0;
  for (const auto& [name, bytes] : new_files_)
    to_fetch += !old_files_.count(name) || old_files_.at(name) != bytes;
  EXPECT_EQ(static_cast<int>(back.Requests().size()), 2 + to_fetch - static_cast<int>(kept))
      << ::testing::PrintToString(back.Requests());
}

// --- Fetched while the updater waits ---------------------------------------------------------

// Under -update the files the installation lacks are fetched while the updater waits for the
// main application to close. The run takes each of them once, in its own order, and asks
// again for one whose early transfer failed: the user reads the usual log of a clean run.
TEST_F(InterruptedRunTest, FilesFetchedWhileWaitingAreTakenOnceAndAFailedOneIsAskedAgain) {
  std::map<std::string, std::string> added;
  for (int i = 0; i < 8; ++i) added["new/n" + std::to_string(i) + ".bin"] = Pattern(5000 + i, 50 + i);
  Publish(4, 3000, added);
  const std::string failed_early = "/" + kReleaseVersion + "/new/n3.bin";
  FaultServer server(release_root_, R"({")" + failed_early + R"(": {"status": 500, "times": 1}})");
  MakeClient(server.Url("/"));

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  // One line per file, in the order of the server's list.
  const std::string manifest = ReadFile(release_ + "/UPDATE.XML");
  std::vector<size_t> places;
  for (const std::string& line : run.lines)
    if (StartsWith(line, kDownloadingFile))
      places.push_back(manifest.find("<NAME>" + line.substr(kDownloadingFile.size()) + "</NAME>"));
  EXPECT_EQ(places.size(), 4u + 1u + 8u);
  EXPECT_EQ(std::count(places.begin(), places.end(), std::string::npos), 0);
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone);
  ExpectClientIsTheRelease();

  EXPECT_EQ(server.Count(failed_early), 2);  // early, then by the run
  for (const auto& [name, bytes] : new_files_) {
    const std::string path = "/" + kReleaseVersion + "/" + name;
    const auto old = old_files_.find(name);
    const bool same = old != old_files_.end() && old->second == bytes;
    if (path != failed_early) {
      EXPECT_EQ(server.Count(path), same ? 0 : 1) << name;
    }
  }
  EXPECT_EQ(server.Count("/" + kReleaseVersion + "/UPDATE.XML"), 1);
}

// The list's early request goes silent after its headers: the run does not wait for it (nor
// for the client's stall time-out), asks for the list itself and completes.
TEST_F(InterruptedRunTest, AListThatStallsWhileTheUpdaterWaitsDoesNotHoldTheRun) {
  Publish(3, 2000);
  const std::string list = "/" + kReleaseVersion + "/UPDATE.XML";
  FaultServer server(release_root_, R"({")" + list + R"(": {"stall_after": 0, "times": 1}})");
  MakeClient(server.Url("/"));

  RunOptions options = Options({{"UPDATENORV_STALL_TIMEOUT", "600"}});
  options.timeout_seconds = 60;
  const ProcessResult r = test::Run(client_exe_, {"-update"}, options);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone);
  ExpectClientIsTheRelease();
  EXPECT_EQ(server.Count(list), 2);
}

// --- One run at a time ----------------------------------------------------------------------

// Two updates of one folder started together (a double click, a scheduler and a user): the
// second says that the first is at work and touches nothing; the first completes. A manifest
// asked for meanwhile is refused the same way.
TEST_F(InterruptedRunTest, ASecondRunOfTheSameFolderEndsAtOnceAndTouchesNothing) {
  Publish(12, 20000);
  FaultServer server(release_root_, R"({"*": {"delay_ms": 60}})");
  MakeClient(server.Url("/"));
  const std::string own_state = state_;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 1) {  // the old release again
      fs::remove_all(PathOf(client_));
      MakeClient(server.Url("/"));
    }
    // A slow switch keeps the first at work for seconds, however slowly the others start.
    ChildProcess first(client_exe_, {"-update"}, Options({{"UPDATENORV_SWITCH_STEP_MS", "300"}}));
    ASSERT_TRUE(WaitUntil([&] {
      return server.Count("/" + kReleaseVersion + "/UPDATE.XML") > round || !first.running();
    }, seconds(60)));
    ASSERT_TRUE(first.running());

    // The second run keeps a run log of its own, to be read apart from the first's.
    state_ = own_state + "-second";
    const ProcessResult second = Update();
    const LoggedRun refused = LastRun();
    const ProcessResult genxml = test::Run(client_exe_, {"-genxml"}, Options());
    state_ = own_state;
    EXPECT_EQ(second.exit_code, ScriptExitCode(6)) << second.err;  // the folder is busy
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_TRUE(StartsWith(refused.lines.back(), kInterrupted + "с папкой программы ")) << refused.lines.back();
    EXPECT_NE(refused.lines.back().find("уже работает другой запуск UpdateNorv (обновление, начато "),
              std::string::npos)
        << refused.lines.back();
    EXPECT_EQ(genxml.exit_code, 6);
    EXPECT_NE(genxml.err.find("уже работает другой запуск UpdateNorv"), std::string::npos) << genxml.err;
    EXPECT_FALSE(Exists(client_ + "/UPDATE.XML"));

    ASSERT_TRUE(first.Wait(seconds(60)));
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_EQ(LastRun().lines.back(), kDone);
    ExpectClientIsTheRelease();
  }
}

// --- Stopped by the user ------------------------------------------------------------------

TEST_F(InterruptedRunTest, ClosingTheWindowDuringTheDownloadPassStopsAtASafePoint) {
  if (!kUpdaterShowsItsWindow)
    GTEST_SKIP() << "the updater runs in its console view here (no display), and a program "
                    "outside cannot close a window of the offscreen platform; the Qt window's "
                    "close is SyncRunTest.ClosingTheWindowDuringADownloadStopsAtASafePoint, the "
                    "console's Ctrl+C InterruptedRunTest.CtrlCInTheConsoleStopsAtASafePoint";
  Publish(10, 200000);
  // Slow answers: the window closes while files are on their way, with the rest of the
  // pass many seconds off.
  FaultServer server(release_root_,
                     R"({"/VERSION.XML": {}, "/2.5.0.17/UPDATE.XML": {}, "*": {"delay_ms": 2000}})");
  MakeClient(server.Url("/"));
  Configure(server.Url("/"), WriteMainApplication());
  const std::string manifest = "/" + kReleaseVersion + "/UPDATE.XML";

  ChildProcess child(client_exe_, {"-update"}, Options());
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> requests = server.Requests();
    const auto listed = std::find(requests.begin(), requests.end(), manifest);
    return (listed != requests.end() && listed + 1 != requests.end()) ||
           child.Wait(std::chrono::milliseconds(0));
  }, seconds(60)));
  ASSERT_TRUE(child.running()) << "the run ended before a file was asked for";
  ASSERT_TRUE(child.CloseWindow());
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Wait(seconds(30)));
  // The transfers in flight are abandoned, not finished: the pass had ten of them to go.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, seconds(5));

  EXPECT_EQ(child.exit_code(), 0);
  const LoggedRun run = LastRun();
  EXPECT_TRUE(run.window_closed);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kCancelled);
  EXPECT_EQ(run.end, "Конец работы, код выхода 0");
  ExpectClientIsTheOldRelease("after the window was closed");
  // The user stopped the update: the application is not started behind their back.
  EXPECT_EQ(StartedIn(seconds(1)), std::nullopt);
}

// --- Every run says how it ended ------------------------------------------------------------

TEST_F(InterruptedRunTest, UpToDateRunSaysSo) {
  Publish(3, 100);
  FaultServer server(release_root_);
  MakeClient(server.Url("/"));
  ASSERT_EQ(Update().exit_code, 0);
  ExpectClientIsTheRelease();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  EXPECT_EQ(run.lines, UpToDateLines());
  ExpectClientIsTheRelease();
}

// --- No server at all ------------------------------------------------------------------------

TEST_F(InterruptedRunTest, OfflineUpdateReportsOnceAndStillStartsTheMainApplication) {
  Publish(2, 100);
  // Nothing listens there: the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  MakeClient(url);
  // The main application leaves a mark naming the folder it was started in.
  Configure(url, WriteMainApplication());
  const auto before = Snapshot(client_);

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;
  const LoggedRun run = LastRun(r);
  ASSERT_EQ(run.errors.size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(run.errors[0], kConnectionErrorBox)) << run.errors[0];
  EXPECT_EQ(StartedIn(seconds(10)), client_);
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
  EXPECT_TRUE(fs::is_empty(PathOf(tmp_)));
}

TEST_F(InterruptedRunTest, ServerThatNeverAnswersIsGivenUpAfterTheConnectTimeOut) {
  Publish(2, 100);
  // Takes connections (the system does, from the backlog) but never answers a byte.
  struct Silent {
    int port = 0;
    net::Socket socket = net::Listen(port, 16);
    ~Silent() { net::Close(socket); }
  } silent;
  ASSERT_NE(silent.socket, net::kNoSocket);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  MakeClient(url);
  Configure(url, WriteMainApplication());

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "2"}, {"UPDATENORV_CONNECT_TIMEOUT", "2"}});
  ASSERT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;
  EXPECT_FALSE(r.timed_out);
  const LoggedRun run = LastRun(r);
  ASSERT_EQ(run.errors.size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(run.errors[0], kConnectionErrorBox)) << run.errors[0];
  EXPECT_EQ(StartedIn(seconds(10)), client_);
}

// --- Where the run writes ---------------------------------------------------------------------

TEST_F(InterruptedRunTest, RunFromAnotherWorkingDirectoryTouchesNothingThere) {
  Publish(3, 100);
  FaultServer server(release_root_);
  MakeClient(server.Url("/"));
  // Files of the same names as the installation's, in the folder the run is started from.
  const std::string other = root_ + platform::PathDelim() + "other";
  WriteFile(other + "/stale.txt", "a user's own file\n");
  WriteFile(other + "/files/f0.bin", "another user's file\n");
  WriteFile(other + "/Tamrik.exe", "not the application\n");
  // The run's own working list has this name: it must never be written or removed there.
  WriteFile(other + "/UPDATE.XML", "a user's own list\n");
  const auto other_before = Snapshot(other);

  RunOptions options = Options();
  options.cwd = other;
  const ProcessResult r = test::Run(client_exe_, {"-update", "/URL", server.Url("/")}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone);
  EXPECT_TRUE(SameEntries(Snapshot(other), other_before));
  // The configuration is read from the working directory, so nothing excludes the client's
  // own updconf.ini, which the server does not have: it goes like any other stale file.
  EXPECT_TRUE(SameEntries(Files(client_), new_files_));
}

// The longest name of one level that `folder` takes: Cyrillic letters (two bytes in UTF-8,
// one unit in UTF-16), then ASCII letters to fill up. 255 bytes on Linux; on Windows 255
// UTF-16 units, or what the path length leaves (under Wine, 255 bytes of the host's file
// system again).
std::string LongestName(const std::string& folder) {
  auto fits = [&](const std::string& name) {
    const std::string path = folder + platform::PathDelim() + name;
    try {
      WriteFile(path, "");
    } catch (const std::exception&) {
      return false;
    }
    std::error_code ec;
    return fs::remove(PathOf(path), ec);
  };
  std::string name;
  for (const char* letter : {"\xD0\xAF", "a"})  // "Я", "a"
    while (name.size() < 1024 && fits(name + letter)) name += letter;
  return name;
}

TEST_F(InterruptedRunTest, FileWithTheLongestNameTheSystemTakesIsUpdated) {
  // Measured in the deepest folder on the file's way: the release's.
  const std::string long_folder = release_ + platform::PathDelim() + "long";
  fs::create_directories(PathOf(long_folder));
  const std::string name = LongestName(long_folder);
  ASSERT_GE(name.size(), 245u) << "this file system takes no long names";
  fs::remove_all(PathOf(release_));  // the publisher makes it
  Publish(1, 100, {{"long/" + name, "the new content\n"}});
  old_files_["long/" + name] = "the old content\n";
  FaultServer server(release_root_);
  MakeClient(server.Url("/"));

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone);
  EXPECT_EQ(ReadFile(client_ + "/long/" + name), "the new content\n");
  ExpectClientIsTheRelease();
}

}  // namespace
}  // namespace norv::test::e2e

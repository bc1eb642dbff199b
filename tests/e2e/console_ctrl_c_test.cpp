// Ctrl+C in the console view stops a run at a safe point. POSIX only: the Windows build
// shows its window and has no console view to press Ctrl+C in (closing its window is
// InterruptedRunTest.ClosingTheWindowDuringTheDownloadPassStopsAtASafePoint; the console's
// Ctrl+C handler is a unit test of both builds).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

TEST_F(InterruptedRunTest, CtrlCInTheConsoleStopsAtASafePoint) {
  // The main application: a script that would leave a mark were it started.
  const std::string start = "#!/bin/sh\ntouch \"" + root_ + "/started\"\n";
  Publish(10, 200000, {{"start.sh", start}});
  old_files_["start.sh"] = start;
  // Slow answers: the interrupt arrives while a file is on its way.
  FaultServer server(release_root_, R"({"*": {"delay_ms": 300}})");
  MakeClient(server.Url("/"));
  Configure(server.Url("/"), "start.sh");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);

  ChildProcess child(client_exe_, {"-update"}, Options());
  ASSERT_TRUE(WaitUntil([&] { return child.Out().find(kDownloadingFile) != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(child.Interrupt());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Wait(std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - sent;
  // Dying of the interrupt is the very fault: a run cut anywhere, nothing said.
  ASSERT_FALSE(child.ended_by_interrupt()) << "the updater died of Ctrl+C instead of stopping at a safe point";

  EXPECT_EQ(child.exit_code(), 7);  // stopped by the user, for a script
  const std::vector<std::string> lines = Lines(child.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kCancelled);
  const LoggedRun run = LastRun();
  EXPECT_TRUE(run.window_closed) << "the run log tells that the user stopped it";
  const std::vector<std::string> entries = RunLogEntries(RunLogFile());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Работа прервана пользователем (Ctrl+C)"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Основное приложение не запущено: обновление отменено пользователем"),
            entries.end());
  EXPECT_LT(took, std::chrono::seconds(3));  // the current transfer is abandoned, not finished
  ExpectClientIsTheOldRelease("after Ctrl+C");
  // The user stopped the update: the application is not started behind their back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(root_ + "/started"));
}

}  // namespace
}  // namespace norv::test::e2e

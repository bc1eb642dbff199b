// A run killed at any moment, as kill -9, TerminateProcess or a power cut end it, its switch
// included: once the updater has started again, the installation is exactly the old release
// or exactly the new one, never a mix, and the next run completes the update. Both builds
// run these cases (Windows: UpdateNorv.exe in its window, under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

// The switch is stretched (a pause after each move) so that random kills land in it too.
const std::map<std::string, std::string> kSlowSwitch = {{"UPDATENORV_SWITCH_STEP_MS", "15"}};

class KilledRunTest : public InterruptedRunTest {
 protected:
  // Any start of the updater in the folder finishes or undoes a switch that a kill left:
  // -genxml here, whose UPDATE.XML is taken away again.
  void StartAgain() {
    const ProcessResult r = test::Run(client_exe_, {"-genxml"}, Options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::error_code ec;
    fs::remove(PathOf(client_ + "/UPDATE.XML"), ec);
  }

  // The installation is one release, whole: "old", "new", or what it is instead.
  std::string WhichRelease() const {
    std::map<std::string, std::string> have;
    for (const auto& [name, bytes] : Installation(client_))
      if (!name.empty() && name.back() != '/' && name.back() != '\\') have[name] = bytes;
    std::map<std::string, std::string> old_release = old_files_, new_release = new_files_;
    old_release["updconf.ini"] = new_release["updconf.ini"] = ReadFile(client_ + "/updconf.ini");
    if (SameEntries(have, old_release) && !Exists(client_ + "/data")) return "old";
    if (SameEntries(have, new_release)) return "new";
    return "a mix: " + ::testing::PrintToString(SameEntries(have, new_release).message());
  }
};

TEST_F(KilledRunTest, KilledAtRandomMomentsLeavesOneReleaseOrTheOther) {
  Publish(40, 150000);
  // Slow answers spread the download pass out over a couple of seconds.
  FaultServer server(release_root_, R"({"*": {"delay_ms": 40}})");
  MakeClient(server.Url("/"));
  const std::string manifest = "/" + kReleaseVersion + "/UPDATE.XML";

  // Files the client does not hold in their new form yet.
  auto outdated = [&] {
    int n = 0;
    for (const auto& [name, bytes] : new_files_)
      n += !Exists(client_ + "/" + name) || ReadFile(client_ + "/" + name) != bytes;
    return n;
  };

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    // The moment: after a random number of the files still to fetch were asked for (0:
    // while the list is compared and the deletion pass runs; -1: before the list is asked
    // for, while the folder is hashed), and a part of one transfer more.
    const int files_asked = std::uniform_int_distribution<int>(-1, outdated())(random);
    const auto more = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random));
    const size_t requests_before = server.Requests().size();
    auto asked_since_manifest = [&] {
      const std::vector<std::string> requests = server.Requests();
      for (size_t i = requests_before; i < requests.size(); ++i)
        if (requests[i] == manifest) return static_cast<int>(requests.size() - i - 1);
      return -1;
    };

    ChildProcess child(client_exe_, {"-update"}, Options(kSlowSwitch));
    if (files_asked < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
    else
      ASSERT_TRUE(WaitUntil([&] {
        return asked_since_manifest() >= files_asked || child.Wait(std::chrono::milliseconds(0));
      }, std::chrono::seconds(60)))
          << "round " << round << ": " << files_asked << " files never asked for";
    std::this_thread::sleep_for(more);
    child.Kill();
    const std::string when = "killed in round " + std::to_string(round) + " after " +
                             std::to_string(files_asked) + " files asked for";
    ExpectEachFileOldOrNew(when);
    StartAgain();
    const std::string release = WhichRelease();
    // A kill may leave the download it cut: the next update digests it and removes it.
    EXPECT_TRUE(release == "old" || release == "new") << when << ": " << release;
    if (HasFailure() || release == "new") break;
  }

  // A normal run, and the run log tells how it ended.
  std::error_code ec;
  fs::remove(PathOf(RunLogFile()), ec);
  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  ASSERT_FALSE(run.lines.empty());
  const std::string closing = run.lines.back();
  EXPECT_TRUE(closing == kDone || StartsWith(closing, kUpToDate)) << closing;
  ExpectClientIsTheRelease();
}

// Killed in the middle of its switch, the run is finished by the next start of the updater,
// here its window (not -update): the journal says what was left to do.
TEST_F(KilledRunTest, KilledDuringTheSwitchIsFinishedByTheNextWindowStart) {
  Publish(20, 2000);
  FaultServer server(release_root_);
  MakeClient(server.Url("/"));
  const std::string journal = client_ + "/.~nvj";

  ChildProcess run(client_exe_, {"-update"}, Options({{"UPDATENORV_SWITCH_STEP_MS", "300"}}));
  ASSERT_TRUE(WaitUntil([&] { return Exists(journal) || !run.running(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(run.running()) << "the run ended before its switch";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a move or two made
  run.Kill();
  ASSERT_TRUE(Exists(journal));
  EXPECT_NE(WhichRelease(), "new");

  ChildProcess window(client_exe_, {}, Options());
  ASSERT_TRUE(WaitUntil([&] { return !Exists(journal); }, std::chrono::seconds(60)));
  if (!window.Wait(std::chrono::seconds(10))) {
    window.CloseWindow();
    ASSERT_TRUE(window.Wait(std::chrono::seconds(30)));
  }
  EXPECT_EQ(WhichRelease(), "new");
  const LoggedRun started = LastRun();
  EXPECT_NE(std::find(started.lines.begin(), started.lines.end(),
                      "Прерванное обновление завершено: установлена версия " + kReleaseVersion),
            started.lines.end())
      << ::testing::PrintToString(started.lines);
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
}

}  // namespace
}  // namespace norv::test::e2e

// A run killed at any moment, as kill -9, TerminateProcess or a power cut end it: no file of
// the installation is ever missing, truncated or mixed, and the next run completes the
// update. Both builds run this case (Windows: UpdateNorv.exe in its window, under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

TEST_F(InterruptedRunTest, KilledAtRandomMomentsNeverLosesOrCutsAFile) {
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

    ChildProcess child(client_exe_, {"-update"}, Options());
    if (files_asked < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
    else
      ASSERT_TRUE(WaitUntil([&] {
        return asked_since_manifest() >= files_asked || child.Wait(std::chrono::milliseconds(0));
      }, std::chrono::seconds(60)))
          << "round " << round << ": " << files_asked << " files never asked for";
    std::this_thread::sleep_for(more);
    child.Kill();
    ExpectEachFileOldOrNew("killed in round " + std::to_string(round) + " after " +
                           std::to_string(files_asked) + " files asked for");
    if (HasFailure()) break;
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

}  // namespace
}  // namespace norv::test::e2e

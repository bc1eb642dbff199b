// The switch between releases: all of it or none of it, also when it is stopped between
// any two moves (as a kill would stop it) and the next start finishes or undoes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "client/release_switch.h"
#include "common/manifest_names.h"
#include "platform/contained_folder.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norv::ReleaseSwitch;
using norv::StagedBody;
using norv::SwitchRecovery;
using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

struct Killed {};  // stops the switch as a kill would: no undo, the journal stays

std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', norv::platform::PathDelim());
  return path;
}

// The folder as its user sees it: files with their content, folders with a "/", the
// update's own files left out (they are listed by Leftovers).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    if (norv::IsRunFileName(e.path().filename().string())) continue;
    if (e.is_directory())
      tree[rel + "/"] = "";
    else
      tree[rel] = ReadFile(e.path().string());
  }
  return tree;
}

std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (norv::IsRunFileName(e.path().filename().string())) found.push_back(e.path().filename().string());
  return found;
}

class ReleaseSwitchTest : public ::testing::Test {
 protected:
  // The old release: a file that changes, one that goes, one that stays; the new one adds
  // a file in a folder of its own. The new bodies wait in temporary files of the root.
  void SetUp() override {
    root_ = dir_.path() + norv::platform::PathDelim();
    WriteFile(dir_ / "app.exe", "old app");
    WriteFile(dir_ / "gone.txt", "the new release drops me");
    WriteFile(dir_ / "data/keep.txt", "kept");
    old_ = Tree(dir_.path());
    WriteFile(dir_ / ".~nv7", "new app");
    WriteFile(dir_ / ".~nv8", "a plug-in");
    new_ = {{"app.exe", "new app"}, {"data/", ""}, {"data/keep.txt", "kept"},
            {"plugins/", ""}, {"plugins/p.dll", "a plug-in"}};
  }

  void Plan(ReleaseSwitch& release) {
    release.Replace("app.exe", StagedBody{".~nv7", true});
    release.Replace(Native("plugins/p.dll"), StagedBody{".~nv8", false});
    release.Remove("gone.txt");
  }

  // The switch, stopped after `steps` moves; false when it ran to its end.
  bool RunStoppedAfter(int steps) {
    norv::platform::ContainedFolder disk(root_);
    ReleaseSwitch release(disk, "2.0");
    Plan(release);
    int made = 0;
    try {
      release.Run([&] {
        if (++made == steps) throw Killed{};
      });
    } catch (const Killed&) {
      return true;
    }
    return false;
  }

  TempDir dir_;
  std::string root_;
  std::map<std::string, std::string> old_, new_;
};

TEST_F(ReleaseSwitchTest, AWholeSwitchLeavesTheNewReleaseAndNothingElse) {
  EXPECT_FALSE(RunStoppedAfter(-1));
  EXPECT_EQ(Tree(dir_.path()), new_);
  EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(norv::RecoverInterruptedSwitch(root_).outcome, SwitchRecovery::Outcome::kNone);
}

TEST_F(ReleaseSwitchTest, AStopBetweenAnyTwoMovesIsFinishedByTheNextStart) {
  for (int steps = 1; steps <= 3; ++steps) {
    SCOPED_TRACE("stopped after " + std::to_string(steps) + " moves");
    SetUp();
    ASSERT_TRUE(RunStoppedAfter(steps));
    EXPECT_TRUE(fs::exists(dir_ / norv::kSwitchJournalName));
    const SwitchRecovery recovery = norv::RecoverInterruptedSwitch(root_);
    EXPECT_EQ(recovery.outcome, SwitchRecovery::Outcome::kFinished);
    EXPECT_EQ(recovery.version, "2.0");
    EXPECT_EQ(norv::RecoveryLine(recovery), "Прерванное обновление завершено: установлена версия 2.0");
    EXPECT_EQ(Tree(dir_.path()), new_);
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
    // Done once: a second start finds nothing to do.
    EXPECT_EQ(norv::RecoverInterruptedSwitch(root_).outcome, SwitchRecovery::Outcome::kNone);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
}

TEST_F(ReleaseSwitchTest, AMoveThatCannotBeMadeUndoesTheWholeSwitch) {
  // A folder stands where the new release wants its plug-in: the switch fails at its second
  // move, after the first was made.
  fs::create_directories(dir_ / "plugins/p.dll");
  old_ = Tree(dir_.path());
  norv::platform::ContainedFolder disk(root_);
  ReleaseSwitch release(disk, "2.0");
  Plan(release);
  try {
    release.Run();
    FAIL() << "the switch went through";
  } catch (const norv::SwitchFailed& e) {
    EXPECT_EQ(e.file(), root_ + Native("plugins/p.dll"));
  }
  EXPECT_EQ(Tree(dir_.path()), old_);
  // The new bodies are back in their temporary files, for a later run to take.
  EXPECT_EQ(ReadFile(dir_ / ".~nv7"), "new app");
  EXPECT_EQ(ReadFile(dir_ / ".~nv8"), "a plug-in");
  EXPECT_FALSE(fs::exists(dir_ / norv::kSwitchJournalName));
}

TEST_F(ReleaseSwitchTest, AStoppedSwitchThatCannotBeFinishedIsUndoneByTheNextStart) {
  ASSERT_TRUE(RunStoppedAfter(1));  // app.exe is new already
  fs::create_directories(dir_ / "plugins/p.dll");
  std::map<std::string, std::string> old_with_folder = old_;
  old_with_folder["plugins/"] = "";
  old_with_folder["plugins/p.dll/"] = "";
  const SwitchRecovery recovery = norv::RecoverInterruptedSwitch(root_);
  EXPECT_EQ(recovery.outcome, SwitchRecovery::Outcome::kUndone);
  EXPECT_NE(norv::RecoveryLine(recovery).find("отменено"), std::string::npos) << norv::RecoveryLine(recovery);
  EXPECT_EQ(Tree(dir_.path()), old_with_folder);
  EXPECT_FALSE(fs::exists(dir_ / norv::kSwitchJournalName));
}

TEST_F(ReleaseSwitchTest, AJournalThatIsNotWholeMeansNoMoveWasMade) {
  WriteFile(dir_ / norv::kSwitchJournalName, "UpdateNorv switch 1\nversion\t2.0\nR\tapp.exe\t.~nv7\t");
  const SwitchRecovery recovery = norv::RecoverInterruptedSwitch(root_);
  EXPECT_EQ(recovery.outcome, SwitchRecovery::Outcome::kNone);
  EXPECT_EQ(Tree(dir_.path()), old_);
  EXPECT_FALSE(fs::exists(dir_ / norv::kSwitchJournalName));
}

}  // namespace

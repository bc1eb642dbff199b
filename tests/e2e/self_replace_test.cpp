// Replacing the running updater: the script that does it, and the road to it from the
// server's announcement of another updater version.
#include "platform/self_replace.h"

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/fault_server.h"

namespace norv::test::e2e {
namespace {

// Paths that a shell would take apart if they were not quoted.
const char kOddFolder[] = "it's a \"dir\" with $HOME and `id` ;&|";

TEST(SelfReplaceScriptTest, ReplacesRestartsWithMaxAndDeletesItself) {
  TempDir sandbox;
  FakeSleep sleep;
  const std::string folder = sandbox / kOddFolder;
  const std::string temp = sandbox / "tmp $TMPDIR 'x'";
  const std::string target = folder + "/Update Norv $1";
  const std::string copy = temp + "/UPDATE NORV $1";
  const std::string script = temp + "/autoupdate.sh";
  const std::string record = sandbox / "restarted-with";

  WriteFile(target, "#!/bin/sh\necho the old one\n");
  MakeRunnable(target);
  // The new updater notes how it was started. It arrives without the executable bit.
  const std::string new_bytes =
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$NORV_RECORD.tmp\"\nmv \"$NORV_RECORD.tmp\" "
      "\"$NORV_RECORD\"\n";
  WriteFile(copy, new_bytes);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(script, norv::platform::SelfReplaceScript(copy, target, script, 0));

  RunOptions options;
  options.cwd = folder;
  options.env = {{"PATH", sleep.Path()}, {"NORV_RECORD", record}};
  const ProcessResult r = test::Run("/bin/sh", {script}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The restart runs in the background; it ends by writing its record in one step.
  ASSERT_TRUE(WaitUntil([&] { return Exists(record); })) << "the updater was not restarted";
  EXPECT_EQ(ReadFile(record), "/MAX\n");
  EXPECT_TRUE(ReadFile(target) == new_bytes);
  EXPECT_TRUE(IsExecutableFile(target));
  EXPECT_EQ(ReadFile(sleep.log()), "5\n");
  EXPECT_FALSE(Exists(script)) << "the script did not delete itself";
  // Nothing else appeared: no staging file left, no name taken apart by a shell; the
  // downloaded copy is gone from the temporary folder.
  EXPECT_TRUE(SameEntries(Snapshot(folder), {{"Update Norv $1", new_bytes}}));
  EXPECT_TRUE(SameEntries(Snapshot(temp), {}));
}

TEST(SelfReplaceScriptTest, MissingCopyLeavesTheTargetWhole) {
  TempDir sandbox;
  FakeSleep sleep;
  const std::string folder = sandbox / kOddFolder;
  const std::string target = folder + "/UpdateNorv";
  const std::string script = sandbox / "autoupdate.sh";
  const std::string old_bytes = "#!/bin/sh\nexit 0\n";
  WriteFile(target, old_bytes);
  MakeRunnable(target);
  WriteFile(script, norv::platform::SelfReplaceScript(sandbox / "gone", target, script, 0));

  RunOptions options;
  options.cwd = folder;
  options.env = {{"PATH", sleep.Path()}};
  const ProcessResult r = test::Run("/bin/sh", {script}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(ReadFile(target) == old_bytes);
  EXPECT_TRUE(IsExecutableFile(target));
  EXPECT_FALSE(Exists(script));
  EXPECT_TRUE(SameEntries(Snapshot(folder), {{"UpdateNorv", old_bytes}}));
}

// --- From the announcement to the new updater --------------------------------------------

const std::string kQuestion =
    "Выполнить обновление: Модуль нуждается в обновлении. Выполнить его сейчас? [y/N] ";

// A server that announces another updater version; the client runs ours (1.0.0.0).
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = RealPath(sandbox_.path());
    server_root_ = root_ + "/srv";
    client_ = root_ + "/client";
    tmp_ = root_ + "/tmp";
    fs::create_directories(server_root_);
    fs::create_directories(tmp_);
    client_exe_ = InstallUpdater(client_);
    ours_ = ReadFile(client_exe_);
  }

  void Serve(const std::string& announced, const std::string& updater_bytes,
             const std::string& rules = "") {
    WriteFile(server_root_ + "/VERSION.XML",
              "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>" + announced +
                  "</UPDATE_EXE_VERSION>\r\n\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</"
                  "ROOT>\r\n");
    WriteFile(server_root_ + "/UPDATENORV", updater_bytes);
    server_ = std::make_unique<FaultServer>(server_root_, rules);
    WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\n");
  }

  RunOptions Options() const { return UpdaterOptions(client_, tmp_); }

  long Count(const std::string& target) const {
    const std::vector<std::string> requests = server_->Requests();
    return std::count(requests.begin(), requests.end(), target);
  }

  TempDir sandbox_;
  std::string root_, server_root_, client_, tmp_, client_exe_, ours_;
  std::unique_ptr<FaultServer> server_;
};

TEST_F(SelfUpdateTest, WithoutATerminalTheAnswerIsNo) {
  Serve("9.9.9.9", ours_);
  const ProcessResult r = test::Run(client_exe_, {}, Options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{"/VERSION.XML"});
  EXPECT_TRUE(ReadFile(client_exe_) == ours_);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

struct RefusedCopy {
  const char* name;
  const char* rules;
  std::string error;  // what follows the question on stderr; "%T" stands for the copy's path
};
void PrintTo(const RefusedCopy& c, std::ostream* os) { *os << c.name; }

const RefusedCopy kRefusedCopies[] = {
    // Our own build is served: its version is not the announced one.
    {"NotTheAnnouncedVersion", "", "Ошибка: Загруженный файл не является обновлением модуля: %T\n"},
    {"NotFound", R"({"/UPDATENORV": {"status": 404}})", ""},
    {"Truncated", R"({"/UPDATENORV": {"truncate_after": 1000}})", kConnectionErrorBox},
};

class RefusedCopyTest : public SelfUpdateTest, public ::testing::WithParamInterface<RefusedCopy> {};

TEST_P(RefusedCopyTest, NothingIsReplacedAndNoScriptRuns) {
  const RefusedCopy& c = GetParam();
  Serve("9.9.9.9", ours_, c.rules);
  const ProcessResult r = RunWithTerminal(client_exe_, {}, Options(), "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  ASSERT_TRUE(StartsWith(r.err, kQuestion)) << r.err;
  const std::string after = r.err.substr(kQuestion.size());
  // The copy has a name of this process alone: "UPDATENORV-<pid>-<random>".
  std::string error = c.error;
  if (const size_t at = error.find("%T"); at != std::string::npos) {
    error.resize(at);
    error += tmp_ + "/UPDATENORV-";
  }
  if (error.empty())
    EXPECT_EQ(after, error);
  else
    EXPECT_TRUE(StartsWith(after, error)) << after;
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the refused copy is removed";

  EXPECT_EQ(Count("/UPDATENORV"), 1);
  EXPECT_TRUE(ReadFile(client_exe_) == ours_);
  EXPECT_FALSE(Exists(tmp_ + "/autoupdate.sh"));
  EXPECT_TRUE(
      SameEntries(Snapshot(client_),
                  {{"UpdateNorv", ours_}, {"updconf.ini", ReadFile(client_ + "/updconf.ini")}}));
}

INSTANTIATE_TEST_SUITE_P(SelfUpdate, RefusedCopyTest, ::testing::ValuesIn(kRefusedCopies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdateTest, AcceptedUpdateReplacesTheUpdaterAndRestartsIt) {
  if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy is not installed";
  TempDir work;
  const std::string newer = BuildWithVersion("1.0.0.1", work.path());
  ASSERT_FALSE(newer.empty());
  ASSERT_FALSE(newer == ours_);
  Serve("1.0.0.1", newer);
  // Another user's leftovers under the names of old: they stop nothing and stay theirs.
  fs::create_directories(tmp_ + "/UPDATENORV");
  WriteFile(tmp_ + "/autoupdate.sh", "foreign\n");
  const auto foreign = Snapshot(tmp_);
  FakeSleep sleep;
  RunOptions options = Options();
  options.env["PATH"] = sleep.Path();

  const ProcessResult r = RunWithTerminal(client_exe_, {}, options, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kQuestion);

  // The script swaps the file once we are gone, then the new updater asks the server
  // again: the same version now, so no question and no further download. The old one
  // asked once, its check of the copy taking the answer of the start.
  ASSERT_TRUE(WaitUntil([&] { return Count("/VERSION.XML") >= 2; }))
      << "the updater was not restarted";
  EXPECT_TRUE(ReadFile(client_exe_) == newer);
  EXPECT_TRUE(IsExecutableFile(client_exe_));
  EXPECT_EQ(Count("/UPDATENORV"), 1);
  // The script, the downloaded copy and the descriptor are gone: nothing stays behind.
  ASSERT_TRUE(WaitUntil([&] { return Snapshot(tmp_) == foreign; }))
      << "left in the temporary folder";
  EXPECT_EQ(ReadFile(sleep.log()), "5\n");
  EXPECT_FALSE(Exists(client_ + "/UpdateNorv.new"));
}

}  // namespace
}  // namespace norv::test::e2e

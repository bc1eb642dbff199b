// -help, -version and the run log of the real UpdateNorv.exe under Windows: the help goes
// to a redirected standard output with Windows line ends, the log into %LOCALAPPDATA%.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win_util.h"
#include "support/fault_server.h"
#include "support/run_log_entries.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

// Lists files and folders at every depth as full paths. Directory iteration has no fixed order, so
// the sort is what lets two listings be compared with ==. Only names are taken: a file changed in
// place gives the same list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(PathOf(folder)))
    names.push_back(platform::Narrow(e.path().wstring()));
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own tree with separate folders for the program, the working directory and
// LOCALAPPDATA, so a stray file shows which of them it was written to.
class UpdaterInfoAndLog : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir root_;
  std::string program_ = root_.path() + "\\program";
  std::string state_ = root_.path() + "\\LocalAppData";
  std::string work_ = root_.path() + "\\work";

  void SetUp() override {
    InstallUpdater(program_, "UpdateNorv.exe");
    fs::create_directories(PathOf(state_));
    fs::create_directories(PathOf(work_));
  }

  std::string LogPath() const { return state_ + "\\UpdateNorv\\UpdateNorv.log"; }

  ProcessResult RunUpdater(const std::vector<std::string>& args, const std::string& cwd) {
    RunOptions options;
    options.cwd = cwd;
    // Errors then go to stderr as text, where the tests can read them, and no message box waits
    // for a click until the timeout.
    options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
    options.env["LOCALAPPDATA"] = state_;
    options.timeout_seconds = 60;
    return test::Run(program_ + "\\UpdateNorv.exe", args, options);
  }
};

TEST_F(UpdaterInfoAndLog, HelpAndVersionGoToTheRedirectedOutputAndTouchNothing) {
  TempDir served;
  FaultServer server(served.path());
  // The working folder holds a valid configuration with a live server, so a run that went past the
  // help or version text would have something to contact. That gives the check for zero
  // connections its meaning.
  WriteFile(work_ + "\\updconf.ini", "[update]\r\nURL=" + server.Url("/") + "\r\n");
  // Taken after the configuration is written, so that file is in both listings.
  const std::vector<std::string> before = Names(root_.path());

  struct InfoCase {
    std::vector<std::string> args;
    bool help;
  };
  // Where an information switch is combined with another, as in "-genxml -Version", it wins in
  // either position and the other action doesn't run.
  const InfoCase cases[] = {
      {{"/?"}, true},
      {{"-HELP", "-update"}, true},
      {{"-h", "/URL", server.Url("/")}, true},
      {{"/version"}, false},
      {{"-genxml", "-Version"}, false},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ProcessResult r = RunUpdater(c.args, work_);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind("UpdateNorv 1.0.0.0\r\n", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("  -help, -h, /?"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Журнал запусков: " + LogPath() + "\r\n"), std::string::npos) << r.out;
      for (size_t i = r.out.find('\n'); i != std::string::npos; i = r.out.find('\n', i + 1))
        ASSERT_EQ(r.out[i - 1], '\r') << "at " << i;
    } else {
      EXPECT_EQ(r.out, "UpdateNorv 1.0.0.0\r\n");
    }
  }
  // The listing covers the LOCALAPPDATA folder too, so these runs must not even start a log.
  EXPECT_EQ(Names(root_.path()), before) << "no file or folder appears anywhere";
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(UpdaterInfoAndLog, RunsLeaveTheirLinesAndOutcomeInLocalAppData) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  struct LogCase {
    std::vector<std::string> args;
    // Both runs exit with code 0, the failed update included; only this last log line tells them
    // apart.
    const char* outcome;
  };
  const LogCase cases[] = {
      {{"-update", "/URL", unreachable}, "Конец работы с ошибкой, код выхода 0"},
      {{"-genxml"}, "Конец работы, код выхода 0"},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Clears the log of the previous case, so that the first and last entries belong to this run.
    fs::remove_all(PathOf(state_ + "\\UpdateNorv"));
    const ProcessResult r = RunUpdater(c.args, program_);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const std::vector<std::string> entries = RunLogEntries(LogPath());
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front().rfind("Запуск UpdateNorv 1.0.0.0: ", 0), 0u) << entries.front();
    EXPECT_NE(entries.front().find("UpdateNorv.exe " + c.args.front()), std::string::npos) << entries.front();
    // The error boxes, here on stderr as "caption: text", are in the log as they were shown,
    // with the system's own words in brackets after them; the log's own notes (the main
    // application, what -genxml wrote) are not shown.
    std::vector<std::string> logged;
    // Skips the start line and the outcome, which are checked on their own: of 5 entries, 1 to 3
    // are looked at.
    for (size_t i = 1; i + 1 < entries.size(); ++i)
      if (entries[i].rfind("Основное приложение не запущено: ", 0) != 0 && entries[i].rfind("Записан ", 0) != 0)
        logged.push_back(entries[i]);
    ExpectLoggedAsShown(logged, r.err);  // stderr is a text stream: "\r\n"
    EXPECT_EQ(entries.back(), c.outcome);
  }
  // Names() gives full paths, so ".log" is searched for in the folder names as well.
  for (const std::string& name : Names(program_)) EXPECT_EQ(name.find(".log"), std::string::npos) << name;
}

TEST_F(UpdaterInfoAndLog, NoUsableStateFolderNeverBreaksARun) {
  for (const bool inside_program : {true, false}) {
    SCOPED_TRACE(inside_program ? "LOCALAPPDATA inside the program folder" : "no LOCALAPPDATA");
    RunOptions options;
    options.cwd = program_;
    options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
    if (inside_program) {
      options.env["LOCALAPPDATA"] = program_ + "\\AppData";
    } else {
      options.unset_env = {"LOCALAPPDATA"};
    }
    options.timeout_seconds = 60;
    const ProcessResult r = test::Run(program_ + "\\UpdateNorv.exe", {"-genxml"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without a place for its log the run must still do its work, not just exit with 0.
    EXPECT_TRUE(Exists(program_ + "\\UPDATE.XML"));
    EXPECT_FALSE(Exists(program_ + "\\AppData"));
  }
}

}  // namespace
}  // namespace norv::test

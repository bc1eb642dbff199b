// -help and -version of the real executable, and the run log it leaves in the user's state
// folder: every run's lines with its outcome, rotation, and state folders that cannot hold
// a log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process/process_fixtures.h"
#include "support/fault_server.h"
#include "support/run_log_entries.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

std::string Joined(const std::vector<std::string>& entries, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += entries[i] + "\n";
  return text;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  return names;
}

// <root>/prog with the updater and the main application; a state folder, home and
// temporary folder of its own.
struct Installation {
  TempDir root;
  std::string prog = root / "prog";
  std::string state = root / "state";
  std::string home = root / "home";
  std::string tmp = root / "tmp";
  std::string exe;

  Installation() {
    exe = InstallUpdater(prog);
    proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
    for (const std::string& dir : {state, home, tmp}) fs::create_directories(dir);
  }

  std::string LogPath() const { return state + "/UpdateNorv/UpdateNorv.log"; }

  RunOptions Options(const std::string& cwd = "") const {
    RunOptions options = proc::Headless(cwd.empty() ? prog : cwd, tmp);
    options.env["XDG_STATE_HOME"] = state;
    options.env["HOME"] = home;
    return options;
  }

  ProcessResult Run(const std::vector<std::string>& args, const RunOptions& options) const {
    return test::Run(exe, args, options);
  }
  ProcessResult Run(const std::vector<std::string>& args) const { return Run(args, Options()); }
};

TEST(HelpProcess, HelpAndVersionAnswerWithoutAWindowAServerOrAFile) {
  TempDir served;
  FaultServer server(served.path());
  struct InfoCase {
    std::vector<std::string> args;
    bool help;
    bool with_config;  // the current folder holds an updconf.ini naming the server
  };
  const InfoCase cases[] = {
      {{"-help"}, true, false},
      {{"/?"}, true, false},
      {{"-H"}, true, true},
      {{"/Help", "/URL", server.Url("/")}, true, false},
      {{"-update", "-admin", "-help"}, true, true},
      {{"-genxml", "/?"}, true, false},
      {{"-version"}, false, false},
      {{"/VERSION"}, false, true},
      {{"-getver", "/URL", server.Url("/"), "-version"}, false, false},
      {{"-mkrel", "-version"}, false, true},
  };
  for (const InfoCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    Installation inst;
    const std::string cwd = inst.root / "cwd";
    fs::create_directories(cwd);
    if (c.with_config) WriteFile(cwd + "/updconf.ini", "[update]\r\nURL=" + server.Url("/") + "\r\n");
    const std::vector<std::string> before = Names(inst.root.path());
    ASSERT_EQ(::chmod(cwd.c_str(), 0555), 0);

    RunOptions options = inst.Options(cwd);
    options.env["DISPLAY"] = ":4242";  // a window would fail loudly; none may be opened
    options.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const ProcessResult r = inst.Run(c.args, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind(std::string("UpdateNorv ") + proc::kOwnVersion + "\n", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("-update"), std::string::npos);
      EXPECT_NE(r.out.find("MainFile="), std::string::npos);
      EXPECT_NE(r.out.find("UPDATENORV_CONNECT_TIMEOUT"), std::string::npos);
      EXPECT_NE(r.out.find("Журнал запусков: " + inst.LogPath() + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, std::string("UpdateNorv ") + proc::kOwnVersion + "\n");
    }
    EXPECT_EQ(Names(inst.root.path()), before) << "no file or folder appears anywhere";
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HelpProcess, HelpWithoutAStateFolderSaysThatNoLogIsKept) {
  Installation inst;
  RunOptions options = inst.Options();
  options.unset_env.push_back("XDG_STATE_HOME");
  options.unset_env.push_back("HOME");
  options.env.erase("XDG_STATE_HOME");
  options.env.erase("HOME");
  const ProcessResult r = inst.Run({"-help"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Журнал запусков не ведётся"), std::string::npos) << r.out;
}

// What the user saw on the terminal (the console view: log lines on stdout, errors on
// stderr) is in the log between the run's start and its outcome.
TEST(RunLogProcess, EveryRunLeavesItsLinesAndOutcome) {
  struct LogCase {
    const char* title;
    std::vector<std::string> args;
    std::string blocked;  // a folder where the operation must save a file
    int exit_code;
    const char* outcome;
  };
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  const LogCase cases[] = {
      {"unattended update, no server", {"-update", "/URL", unreachable}, "", 3,
       "Конец работы с ошибкой, код выхода 3"},
      {"window mode, no server", {"/URL", unreachable}, "", 3, "Конец работы с ошибкой, код выхода 3"},
      {"manifest", {"-genxml"}, "", 0, "Конец работы, код выхода 0"},
      {"descriptor that cannot be saved", {"-mkver"}, "VERSION.XML", 1, "Конец работы с ошибкой, код выхода 1"},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.title);
    Installation inst;
    if (!c.blocked.empty()) fs::create_directories(inst.prog + "/" + c.blocked);
    WriteFile(inst.LogPath(), "2026-01-01 00:00:00.000  an earlier run\n");

    const ProcessResult r = inst.Run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const bool failed = std::string(c.outcome).find("с ошибкой") != std::string::npos;
    EXPECT_EQ(r.err.empty(), !failed) << r.err;

    const std::vector<std::string> entries = RunLogEntries(inst.LogPath());
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0], "an earlier run");
    std::string start = std::string("Запуск UpdateNorv ") + proc::kOwnVersion + ": " + inst.exe;
    for (const std::string& a : c.args) start += " " + a;
    EXPECT_EQ(entries[1].rfind(start + "; текущая папка: " + inst.prog + "; время в журнале местное, UTC", 0), 0u)
        << entries[1];
    // What was shown, the system's own words in brackets after an error, and whether the
    // main application was started.
    std::vector<std::string> logged;
    for (size_t i = 2; i + 1 < entries.size(); ++i)
      if (entries[i].rfind("Основное приложение не запущено: ", 0) != 0 && entries[i].rfind("Записан ", 0) != 0)
        logged.push_back(entries[i]);
    ExpectLoggedAsShown(logged, r.out + r.err);
    EXPECT_EQ(entries.back(), c.outcome);
    EXPECT_EQ(Names(inst.state), (std::vector<std::string>{"UpdateNorv", "UpdateNorv/UpdateNorv.log"}));
    for (const std::string& name : Names(inst.prog)) EXPECT_EQ(name.find(".log"), std::string::npos) << name;
  }
}

// A real update, in the console view and in the Qt window: every line of the run is logged.
TEST(RunLogProcess, ASuccessfulUpdateIsLoggedLineByLine) {
  TempDir sandbox;
  const std::string publisher = sandbox / "publisher", release_root = sandbox / "RELESE";
  WriteFile(publisher + "/readme.txt", "Tamrik 2.5\r\n");
  WriteFile(publisher + "/data/level.dat", std::string(5000, 'x'));
  proc::PutFile(proc::PeFixture(), publisher + "/Tamrik.exe");
  fs::create_directories(release_root);
  {
    Installation tools;  // only for its options
    const ProcessResult r = test::Run(InstallUpdater(publisher), {"-mkrel"}, tools.Options(publisher));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  FaultServer server(release_root);

  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "Qt window" : "console view");
    Installation inst;
    WriteFile(inst.prog + "/readme.txt", "Tamrik 2.4\r\n");
    WriteFile(inst.prog + "/updconf.ini", "[update]\r\nURL=" + server.Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    RunOptions options = inst.Options();
    if (qt) options.env["QT_QPA_PLATFORM"] = "offscreen";

    const ProcessResult r = inst.Run({"-update"}, options);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(ReadFile(inst.prog + "/readme.txt"), "Tamrik 2.5\r\n");

    const std::vector<std::string> entries = RunLogEntries(inst.LogPath());
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(entries[0].rfind("Запуск UpdateNorv ", 0), 0u);
    EXPECT_EQ(entries.back(), "Конец работы, код выхода 0");
    std::vector<std::string> lines(entries.begin() + 1, entries.end() - 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Загрузка файла: readme.txt"), lines.end());
    // What the log alone keeps: the update's address and versions (the installation has no
    // main application of its own yet), and that the main application did not start.
    const std::string from = "Обновление с " + server.Url("/") + ": на сервере версия 2.5.0.17, установлена версия ";
    const auto note = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(from, 0) == 0; });
    ASSERT_NE(note, lines.end()) << Joined(entries, 0, entries.size());
    lines.erase(note);
    EXPECT_EQ(lines.back(), "Основное приложение не запущено: " + inst.prog + "/Tamrik.exe не запускается "
                            "(нет права на запуск или это не программа)");
    lines.pop_back();
    EXPECT_EQ(lines.back(), "Обновление завершено: установлена версия 2.5.0.17");
    if (!qt) {
      std::string shown;
      for (const std::string& line : lines) shown += line + "\n";
      EXPECT_EQ(shown, r.out);
    }
  }
}

TEST(RunLogProcess, PastOneMebibyteTheLogMovesToDotOne) {
  Installation inst;
  std::string old;
  while (old.size() < (size_t{1} << 20)) old += "2026-01-01 00:00:00.000  старая строка\n";
  WriteFile(inst.LogPath(), old);
  WriteFile(inst.LogPath() + ".1", "the run before that\n");

  const ProcessResult r = inst.Run({"-genxml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst.LogPath() + ".1"), old);
  const std::vector<std::string> entries = RunLogEntries(inst.LogPath());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rfind("Запуск UpdateNorv ", 0), 0u);
  EXPECT_EQ(entries[1].rfind("Записан " + inst.prog + "/UPDATE.XML: файлов ", 0), 0u) << entries[1];
  EXPECT_EQ(entries[2], "Конец работы, код выхода 0");
}

// No log at all is better than a run that fails for its log, or a log in the program
// folder, which the manifest would list and the next run delete.
TEST(RunLogProcess, AStateFolderThatCannotHoldTheLogNeverBreaksARun) {
  struct StateCase {
    const char* title;
    const char* xdg_state_home;  // below the installation's root; nullptr: unset
    const char* home;
  };
  const StateCase cases[] = {
      {"state folder is a file", "state-file", "home"},
      {"state folder inside the program folder", "prog/state", "home"},
      {"home inside the program folder", nullptr, "prog"},
      {"no state folder and no home", nullptr, nullptr},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.title);
    Installation inst;
    WriteFile(inst.root / "state-file", "a file");
    RunOptions options = inst.Options();
    options.env.erase("XDG_STATE_HOME");
    options.env.erase("HOME");
    options.unset_env.push_back("XDG_STATE_HOME");
    options.unset_env.push_back("HOME");
    if (c.xdg_state_home) options.env["XDG_STATE_HOME"] = inst.root / c.xdg_state_home;
    if (c.home) options.env["HOME"] = inst.root / c.home;

    const ProcessResult r = inst.Run({"-genxml"}, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Exists(inst.prog + "/UPDATE.XML"));
    std::vector<std::string> names = Names(inst.prog);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Tamrik.exe", "UPDATE.XML", "UpdateNorv"})) << "nothing else appeared";
    EXPECT_EQ(ReadFile(inst.root / "state-file"), "a file");
  }
}

// A password in the update address is the user's secret: neither the screen nor the run log
// shows it, whether the address comes from the command line or from updconf.ini.
TEST(RunLogProcess, APasswordInTheAddressIsNeverShown) {
  for (const bool from_config : {false, true}) {
    SCOPED_TRACE(from_config ? "updconf.ini" : "command line");
    Installation inst;
    const std::string url = "http://user:s3cr3t@127.0.0.1:" + std::to_string(FreePort()) + "/";
    std::vector<std::string> args = {"-update"};
    if (from_config)
      WriteFile(inst.prog + "/updconf.ini", "[update]\r\nURL=" + url + "\r\n");
    else
      args.insert(args.end(), {"/URL", url});
    const ProcessResult r = inst.Run(args, inst.Options());
    ASSERT_FALSE(r.timed_out);
    const std::string log = ReadFile(inst.LogPath());
    for (const std::string* text : {&r.out, &r.err, &log}) EXPECT_EQ(text->find("s3cr3t"), std::string::npos) << *text;
    EXPECT_NE(r.err.find("http://***@127.0.0.1:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace norv::test

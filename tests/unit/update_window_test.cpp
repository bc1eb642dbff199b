// The window logic against a recording window: URL resolution, exclusions, the
// publisher buttons and the run-and-wait protocol.
#include <gtest/gtest.h>

#include "app/UpdThed.h"
#include "common/etc_func.h"
#include "app/update_module.h"
#include "support/recording_view.h"
#include "support/test_support.h"

namespace {

using norv::test::RecordingView;
using norv::test::SandboxProgram;
using norv::test::ScopedCwd;
using norv::test::TempDir;
using norv::test::WriteFile;

TEST(UpdateWindow, UpdateUrlComesFromTheSwitchOrTheConfiguration) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* ini;  // nullptr: no updconf.ini
    std::string url;
  };
  const Case cases[] = {
      {"key without slash", {}, "[update]\nURL=http://srv/app\n", "http://srv/app/"},
      {"key with slash", {}, "[update]\nURL=http://srv/app/\n", "http://srv/app/"},
      {"names in other case", {}, "[UPDATE]\nurl=http://srv/x\n", "http://srv/x/"},
      {"empty key", {}, "[update]\nURL=\n", "/"},
      {"missing key", {}, "[update]\nMainFile=a.exe\n", "/"},
      {"no configuration", {}, nullptr, "/"},
      {"backslash kept", {}, "[update]\nURL=http://srv/x\\\n", "http://srv/x\\/"},
      {"switch wins", {"/URL", "http://cmd/y"}, "[update]\nURL=http://srv/x\n", "http://cmd/y/"},
      {"switch last", {"-update", "/URL"}, "[update]\nURL=http://srv/x\n", "/"},
      {"switch twice", {"/URL", "http://first", "/url", "http://second"}, nullptr, "http://first/"},
      {"dash form too", {"-url", "http://cmd/"}, "[update]\nURL=http://srv/x\n", "http://cmd/"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.ini) WriteFile(dir / "updconf.ini", c.ini);
    ScopedCwd cwd(dir.path());
    RecordingView view;
    TupdFrm window(view, c.args);
    EXPECT_EQ(window.FupdURL, c.url) << c.label;
    EXPECT_EQ(updFrm, &window);
  }
  EXPECT_EQ(updFrm, nullptr);
}

TEST(UpdateWindow, TheDownloadsTotalsGoToTheStatusBarFittedToTheView) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  RecordingView view;
  TupdFrm window(view, {});
  const norv::RunProgress progress{3, 10, 1 << 20, 8 << 20, "docs/\x1b[31m.txt"};
  window.Progress(progress);
  // A name from the server is shown with its control characters escaped, as in the log.
  EXPECT_EQ(view.status_text, "Файл 4 из 10 · 1,0 МБ из 8,0 МБ · docs/\\x1B[31m.txt");
  view.status_columns = 40;  // the console on a narrow terminal
  window.Progress(progress);
  EXPECT_EQ(view.status_text, "Файл 4 из 10 · 1,0 МБ из 8,0 МБ");
  EXPECT_EQ(view.events, std::vector<std::string>{}) << "the bars are the engine's to set";
}

TEST(Exclusions, SuffixesMatchIgnoringCaseWithoutASeparatorBoundary) {
  TempDir dir;
  WriteFile(dir / "updconf.ini",
            "[excludes]\n1=UpdConf.INI\n2=logs\\\n3=\n4=.LOG\n5=\xD0\xB0\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2.dat\n"
            "6=a-very-long-entry-longer-than-the-path\n");
  ScopedCwd cwd(dir.path());
  TUpdThed worker;
  ASSERT_EQ(worker.Excludes().size(), 6u);
  struct Case {
    const char* path;
    bool excluded;
  };
  const Case cases[] = {
      {"\\opt\\app\\updconf.ini", true},
      {"\\opt\\app\\sub\\UPDCONF.ini", true},      // a bare name excludes it in every folder
      {"\\opt\\app\\updconf.ini.bak", false},      // a longer name does not match
      {"\\opt\\app\\myupdconf.ini", true},         // no separator boundary
      {"\\opt\\app\\logs\\", true},                // the folder itself
      {"\\opt\\app\\logs\\today.txt", false},      // not what is inside it
      {"\\opt\\app\\x.log", true},
      {"\\opt\\app\\\xD0\x90\xD0\xA0\xD0\xA5\xD0\x98\xD0\x92.DAT", true},  // Cyrillic, upper-cased
      {"\\opt\\app\\x.txt", false},
      {"short", false},
  };
  for (const auto& c : cases) EXPECT_EQ(worker.isExluded(c.path), c.excluded) << c.path;
}

TEST(Exclusions, EachWorkerReadsTheConfigurationAfresh) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  EXPECT_TRUE(TUpdThed().Excludes().empty());
  WriteFile(dir / "updconf.ini", "[excludes]\na=x.tmp\na=y.tmp\n");
  TUpdThed worker;
  // The value is looked up by key name, so a repeated key yields its first value twice.
  EXPECT_EQ(worker.Excludes(), (std::vector<std::string>{"x.tmp", "x.tmp"}));
}

TEST(PublisherButtons, ClearTheCaptionRunAndTellWhetherTheOperationWroteWhatWasAsked) {
  SandboxProgram program;
  WriteFile(program / "data.txt", "hello");
  RecordingView view;
  TupdFrm window(view, {});
  // No main application, so no version: the descriptor names no release, which is no "Готово".
  window.mkverClick();
  EXPECT_TRUE(norv::test::Exists(program / "VERSION.XML"));
  const std::vector<std::string> expected = {"admin.caption=", "cursor.busy", "cursor.default",
                                             "admin.caption=Не выполнено: причина в журнале"};
  EXPECT_EQ(view.events, expected);
  // The tool's one line, in the log as on the console.
  EXPECT_EQ(view.log, std::vector<std::string>{"VERSION.XML: не найдено основное приложение " +
                                               program / "Tamrik.exe"});
  // The manifest is written whatever the folder holds; it says what it wrote.
  view.events.clear();
  view.log.clear();
  window.genxmlClick();
  EXPECT_EQ(view.admin_caption, "Готово");
  ASSERT_EQ(view.log.size(), 1u);
  EXPECT_EQ(view.log[0].rfind("Записан ", 0), 0u) << view.log[0];
  EXPECT_NE(view.log[0].find("UPDATE.XML: файлов "), std::string::npos) << view.log[0];
}

TEST(PublisherButtons, AnErrorLeavesTheCaptionEmptyAndRestoresTheCursor) {
  SandboxProgram program("x");
  // The manifest cannot be saved: a folder stands where the file would go.
  WriteFile(program / "UPDATE.XML/blocker", "");
  RecordingView view;
  TupdFrm window(view, {});
  EXPECT_ANY_THROW(window.genxmlClick());
  EXPECT_EQ(view.admin_caption, "");
  EXPECT_FALSE(view.busy_cursor);
}

}  // namespace

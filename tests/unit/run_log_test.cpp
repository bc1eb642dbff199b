// The run log: entries with time stamps, the outcome, rotation, a log that cannot be
// written, and the view and event decorators that feed it.
#include "app/run_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/recording_view.h"
#include "support/run_log_entries.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

const std::string kSep(1, platform::PathDelim());

TEST(RunLog, EntriesAreAppendedWithTimeStampsAndMultiLineTextsStayOneEntry) {
  TempDir dir;
  // Neither the state folder nor its UpdateNorv folder exist yet.
  const std::string path = dir.path() + kSep + "state" + kSep + "UpdateNorv" + kSep + "UpdateNorv.log";
  {
    RunLog log(path);
    ASSERT_TRUE(log.IsOpen());
    log.Write("Анализ файлов...");
    log.Write("первая\r\nвторая\nтретья");
  }
  {
    RunLog log(path);  // a later run appends
    log.Write("ещё");
  }
  EXPECT_EQ(RunLogEntries(path), (std::vector<std::string>{"Анализ файлов...", "первая\nвторая\nтретья", "ещё"}));
}

TEST(RunLog, StartAndOutcomeOfARun) {
  struct OutcomeCase {
    bool error;
    int code;
    const char* outcome;
  };
  const OutcomeCase cases[] = {
      {false, 0, "Конец работы, код выхода 0"},
      {true, 0, "Конец работы с ошибкой, код выхода 0"},
      {true, 1, "Конец работы с ошибкой, код выхода 1"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.outcome);
    TempDir dir;
    const std::string path = dir.path() + kSep + "UpdateNorv.log";
    RunLog log(path);
    log.Start("1.0.0.0", "/opt/app/UpdateNorv", {"-update", "/URL", "http://h/a b/"}, "/opt/app");
    if (c.error) log.WriteError("Ошибка: нет связи");
    log.Finish(c.code);
    log.Finish(7);  // the first outcome stands
    log.Write("после конца");

    std::vector<std::string> expected;
    if (c.error) expected.push_back("Ошибка: нет связи");
    expected.push_back(c.outcome);
    expected.push_back("после конца");
    std::vector<std::string> entries = RunLogEntries(path);
    ASSERT_FALSE(entries.empty());
    // The stamps are local time; the start says which.
    EXPECT_TRUE(std::regex_match(entries[0], std::regex("Запуск UpdateNorv 1\\.0\\.0\\.0: /opt/app/UpdateNorv -update "
                                                        "/URL \"http://h/a b/\"; текущая папка: /opt/app; время в "
                                                        "журнале местное, UTC[+-][0-9]{2}:[0-9]{2}")))
        << entries[0];
    entries.erase(entries.begin());
    EXPECT_EQ(entries, expected);
  }
}

TEST(RunLog, PastTheLimitTheFileMovesToDotOneAndNothingIsLost) {
  TempDir dir;
  const std::string path = dir.path() + kSep + "UpdateNorv.log";
  std::vector<std::string> all;
  {
    RunLog log(path, /*max_bytes=*/400);
    for (int i = 0; i < 40; ++i) {
      all.push_back("строка " + std::to_string(i));
      log.Write(all.back());
      EXPECT_LE(platform::FileSize(path), 400) << i;
    }
  }
  // The newest entries are in the file, the ones just before them in ".1", in order; older
  // ones have gone with earlier rotations.
  const std::vector<std::string> current = RunLogEntries(path), previous = RunLogEntries(path + ".1");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(previous.empty());
  std::vector<std::string> kept = previous;
  kept.insert(kept.end(), current.begin(), current.end());
  EXPECT_EQ(kept, std::vector<std::string>(all.end() - kept.size(), all.end()));
  EXPECT_LE(platform::FileSize(path + ".1"), 400);

  // A file that is over the limit already moves aside at the first entry of the next run.
  WriteFile(path, std::string(500, 'x') + "\n");
  RunLog log(path, 400);
  log.Write("новый запуск");
  EXPECT_EQ(ReadFile(path + ".1"), std::string(500, 'x') + "\n");
  EXPECT_EQ(RunLogEntries(path), std::vector<std::string>{"новый запуск"});
}

TEST(RunLog, ALogThatCannotBeWrittenIsDroppedQuietly) {
  TempDir dir;
  WriteFile(dir.path() + kSep + "file", "not a folder");
  const std::string paths[] = {
      "",                                                                // no state folder
      dir.path() + kSep + "file" + kSep + "UpdateNorv" + kSep + "UpdateNorv.log",  // a file in the way
      dir.path(),                                                        // the log's name is a folder
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    RunLog log(path);
    EXPECT_FALSE(log.IsOpen());
    log.Start("1.0.0.0", "UpdateNorv", {}, ".");
    log.WriteError("Ошибка: x");
    log.Finish(0);
  }
  EXPECT_EQ(ReadFile(dir.path() + kSep + "file"), "not a folder");
}

TEST(LoggingView, ForwardsEveryCallAndLogsWhatTheUserReads) {
  TempDir dir;
  const std::string path = dir.path() + kSep + "UpdateNorv.log";
  RunLog log(path);
  RecordingView real;
  real.answer_yes = true;
  LoggingView view(real, log);

  view.AppendLog("Анализ файлов...");
  view.SetProgressMax(ui::Bar::Total, 10);
  view.SetProgressPosition(ui::Bar::File, 5);
  view.SetUpdateEnabled(false);
  view.SetAdminPanelVisible(true);
  view.SetAdminCaption("Готово");
  view.SetBusyCursor(true);
  EXPECT_TRUE(view.AskYesNo("Выполнить обновление", "Модуль нуждается в обновлении. Выполнить его сейчас?"));
  view.ShowError("Ошибка", "Ошибка подключения: нет");
  view.ProcessMessages();
  view.RequestQuit();
  EXPECT_FALSE(view.CloseRequested());
  log.Finish(0);

  EXPECT_EQ(real.log, std::vector<std::string>{"Анализ файлов..."});
  EXPECT_EQ(real.events, (std::vector<std::string>{"TotalProgress.max=10", "FileSPProgress.pos=5",
                                                   "update.disabled", "admin.shown", "admin.caption=Готово",
                                                   "cursor.busy"}));
  EXPECT_EQ(real.questions.size(), 1u);
  EXPECT_EQ(real.errors, std::vector<std::string>{"Ошибка: Ошибка подключения: нет"});  // the view's own form
  EXPECT_EQ(real.messages_processed, 1);
  EXPECT_TRUE(real.quit_requested);

  EXPECT_EQ(RunLogEntries(path),
            (std::vector<std::string>{
                "Анализ файлов...",
                "Вопрос «Выполнить обновление»: Модуль нуждается в обновлении. Выполнить его сейчас? Ответ: Да",
                "Ошибка подключения: нет", "Конец работы с ошибкой, код выхода 0"}));
}

TEST(LoggingView, TheSystemsOwnWordsGoToTheLogOnlyAndNotesAreNotShown) {
  TempDir dir;
  const std::string path = dir.path() + kSep + "UpdateNorv.log";
  RunLog log(path);
  RecordingView real;
  LoggingView view(real, log);
  view.AppendLogWithDetail("Не удалось загрузить файл: a.dll http://h/a.dll: соединение прервано",
                           "Recv failure: Connection reset by peer");
  view.ShowErrorWithDetail("Ошибка", "Ошибка подключения: не удалось получить http://u:pw@h/", "errno 104");
  view.Note("Запущено основное приложение: /opt/app/Tamrik");
  view.AppendLogWithDetail("без подробностей", "");

  EXPECT_EQ(real.log, (std::vector<std::string>{"Не удалось загрузить файл: a.dll http://h/a.dll: соединение прервано",
                                                "без подробностей"}));
  EXPECT_EQ(real.errors, std::vector<std::string>{"Ошибка: Ошибка подключения: не удалось получить http://***@h/"});
  EXPECT_EQ(RunLogEntries(path),
            (std::vector<std::string>{
                "Не удалось загрузить файл: a.dll http://h/a.dll: соединение прервано (Recv failure: Connection reset by peer)",
                "Ошибка подключения: не удалось получить http://***@h/ (errno 104)",
                "Запущено основное приложение: /opt/app/Tamrik", "без подробностей"}));
}

TEST(LoggingView, AClosedWindowIsLoggedOnce) {
  class ClosingView : public RecordingView {
   public:
    bool CloseRequested() const override { return true; }
  };
  TempDir dir;
  const std::string path = dir.path() + kSep + "UpdateNorv.log";
  RunLog log(path);
  ClosingView real;
  LoggingView view(real, log);
  EXPECT_TRUE(view.CloseRequested());
  EXPECT_TRUE(view.CloseRequested());
  EXPECT_EQ(RunLogEntries(path), std::vector<std::string>{"Окно закрыто пользователем во время работы"});
}

TEST(LoggingEvents, AnErrorThatEscapesAHandlerIsLoggedAndPassedOn) {
  class Events : public ui::WindowEvents {
   public:
    void FormShow() override { throw std::runtime_error("Cannot create file \"UPDATE.XML\""); }
    void updateClick() override { ++clicks; }
    void genxmlClick() override { throw 42; }
    void mkverClick() override { ++clicks; }
    void mkrelClick() override { ++clicks; }
    int clicks = 0;
  };
  TempDir dir;
  const std::string path = dir.path() + kSep + "UpdateNorv.log";
  RunLog log(path);
  Events inner;
  LoggingEvents events(inner, log);

  EXPECT_THROW(events.FormShow(), std::runtime_error);
  EXPECT_THROW(events.genxmlClick(), int);
  events.updateClick();
  events.mkverClick();
  events.mkrelClick();
  EXPECT_EQ(inner.clicks, 3);
  log.Finish(0);
  EXPECT_EQ(RunLogEntries(path), (std::vector<std::string>{"Ошибка: Cannot create file \"UPDATE.XML\"",
                                                     "Ошибка: Неизвестная ошибка",
                                                     "Конец работы с ошибкой, код выхода 0"}));
}

}  // namespace
}  // namespace norv::test

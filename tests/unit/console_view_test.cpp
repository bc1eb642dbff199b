// The views of runs without a window: the console view and the batch view.
#include <chrono>
#include <cstdio>
#include <thread>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/console/console_application.h"
#include "ui/console/console_view.h"
#include "ui/progress_text.h"
#include "support/view_cases.h"

namespace norv::ui {
namespace {

using test::Contents;

struct TempStreams {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  ~TempStreams() {
    std::fclose(out);
    std::fclose(err);
    std::fclose(in);
  }
};

TEST(ConsoleView, WritesLogLinesToOutInOrderAndNothingForProgressOffATerminal) {
  TempStreams s;
  ConsoleView view(s.out, s.err, s.in);
  view.AppendLog("Начало обновления");
  view.SetProgressMax(Bar::Total, 10);
  view.SetProgressPosition(Bar::Total, 3);
  view.SetProgressMax(Bar::File, -1);
  view.AppendLog("");
  view.AppendLog("line 3");
  EXPECT_EQ(Contents(s.out), "Начало обновления\n\nline 3\n");
  EXPECT_EQ(Contents(s.err), "");
}

TEST(ConsoleView, ShowsErrorsOnErrAsCaptionAndText) {
  TempStreams s;
  ConsoleView view(s.out, s.err, s.in);
  view.ShowError("Ошибка", "Ошибка подключения: timeout");
  view.ShowError("Ошибка", "нет места");
  // The caption is not said twice.
  EXPECT_EQ(Contents(s.err), "Ошибка подключения: timeout\nОшибка: нет места\n");
  EXPECT_EQ(Contents(s.out), "");
}

TEST(ConsoleView, AnswersNoWithoutAskingWhenInIsNotATerminal) {
  TempStreams s;
  std::fputs("да\n", s.in);
  std::rewind(s.in);
  ConsoleView view(s.out, s.err, s.in);
  EXPECT_FALSE(view.AskYesNo("Выполнить обновление", "Выполнить его сейчас?"));
  EXPECT_EQ(std::ftell(s.in), 0) << "the answer must not be read";
  EXPECT_EQ(Contents(s.err), "");
}

TEST(ConsoleView, RequestQuitOnlySetsTheFlag) {
  TempStreams s;
  ConsoleView view(s.out, s.err, s.in);
  EXPECT_FALSE(view.QuitRequested());
  view.RequestQuit();
  EXPECT_TRUE(view.QuitRequested());
  view.AppendLog("still here");
  EXPECT_EQ(Contents(s.out), "still here\n");
}

TEST(ConsoleView, YesAnswers) {
  const struct {
    const char* answer;
    bool yes;
  } cases[] = {
      {"y", true},     {"Y", true},       {"yes", true},   {"YES", true},  {" yes \r", true},
      {"д", true},     {"Д", true},       {"да", true},    {"ДА", true},   {"Да", true},
      {"", false},     {"n", false},      {"no", false},   {"нет", false}, {"ye", false},
      {"yes!", false}, {"y y", false},    {"дааа", false}, {"1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsYesAnswer(c.answer), c.yes) << "'" << c.answer << "'";
}

TEST(BatchView, ShowsOnlyErrorsAndAnswersNo) {
  std::FILE* err = std::tmpfile();
  BatchView view(err);
  view.AppendLog("not shown");
  view.SetProgressMax(Bar::Total, 3);
  view.SetProgressPosition(Bar::Total, 1);
  view.ShowError("Ошибка", "Ошибка подключения: refused");
  EXPECT_FALSE(view.AskYesNo("Выполнить обновление", "?"));
  EXPECT_EQ(Contents(err), "Ошибка подключения: refused\n");
  std::fclose(err);
}

// The table of view cases, read back from the console view: its log on `out`, its bars by
// the per cent it writes, its errors on `err`.
class ConsoleProbe : public test::ViewProbe {
 public:
  ConsoleProbe() : view_(s_.out, s_.err, s_.in) {}
  UpdateView& View() override { return view_; }
  std::vector<std::string> LogLines() override {
    std::vector<std::string> lines;
    const std::string text = Contents(s_.out);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  double Filled(Bar bar) override { return view_.Percent(bar) / 100.0; }
  std::string StatusText() override { return view_.StatusLine(); }
  std::string ErrorShownFor(const std::function<void()>& handler) override {
    TempStreams streams;
    auto app = CreateConsoleApplication(streams.out, streams.err, streams.in);
    test::CallingEvents events;
    events.action = handler;
    app->Run(events);
    std::string text = Contents(streams.err);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  TempStreams s_;
  ConsoleView view_;
};

TEST(ViewCases, ConsoleView) {
  ConsoleProbe probe;
  test::RunViewCases(probe);
}

TEST(ConsoleView, TheStatusLineShowsTheStatusTextUntilTheNextLogLine) {
  TempStreams s;
  test::ScopedEnv columns("COLUMNS", "80");
  ConsoleView view(s.out, s.err, s.in);
  view.AppendLog("Анализ файлов...");
  EXPECT_EQ(view.StatusLine(), "");
  view.SetStatusText("Анализ файлов: 1,0 МБ из 4,0 МБ (25 %)");
  EXPECT_EQ(view.StatusLine(), "Анализ файлов: 1,0 МБ из 4,0 МБ (25 %)");
  view.SetProgressMax(Bar::Total, 3);  // the bars leave it as it is
  view.SetProgressPosition(Bar::File, 1);
  EXPECT_EQ(view.StatusLine(), "Анализ файлов: 1,0 МБ из 4,0 МБ (25 %)");
  // A run's outcome is set, then logged: the log shows it once, with no status under it.
  view.SetStatusText("Обновление завершено");
  view.AppendLog("Обновление завершено");
  EXPECT_EQ(view.StatusLine(), "");
  EXPECT_EQ(Contents(s.out), "Анализ файлов...\nОбновление завершено\n") << "off a terminal: the log only";
}

// Off a terminal the width comes from COLUMNS, then 80; the status line keeps one column
// free, so that it never wraps, and a text fitted to StatusColumns() comes out whole.
TEST(ConsoleView, TheStatusLineNeverTakesTheTerminalsLastColumn) {
  const std::string name = "Данные/" + std::string(150, 'x') + "/отчёт за май.txt";
  const struct {
    const char* columns;  // nullptr: not set
    size_t width;
  } cases[] = {{"40", 40}, {"80", 80}, {"200", 200}, {nullptr, 80}, {"0", 80}, {"wide", 80}, {"-5", 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns ? c.columns : "(none)");
    TempStreams s;
    test::ScopedEnv columns("COLUMNS", c.columns ? std::optional<std::string>(c.columns) : std::nullopt);
    ConsoleView view(s.out, s.err, s.in);
    EXPECT_EQ(view.StatusColumns(), c.width - 1);
    const RunStatus status{56, 305, 120 << 20, int64_t{748} << 20, name, 4.1 * (1 << 20)};
    const std::string fitted = ProgressText(status, view.StatusColumns());
    view.SetStatusText(fitted);
    EXPECT_EQ(view.StatusLine(), fitted);
    EXPECT_LE(Columns(fitted), c.width - 1) << fitted;
    // Any other text is cut, by code points.
    std::string cut;
    for (size_t i = 0; i + 1 < c.width; ++i) cut += "я";
    view.SetStatusText(cut + "яяя");
    EXPECT_EQ(view.StatusLine(), cut);
  }
}

TEST(ConsoleApplication, CtrlCAsksTheRunningHandlerToStopAndTheRunThenEnds) {
  TempStreams s;
  auto app = CreateConsoleApplication(s.out, s.err, s.in);
  test::CallingEvents events;
  bool before = true, after = false, sent = false;
  events.action = [&] {
    before = app->View().CloseRequested();
    sent = test::InterruptThisProcess();
    // The signal may be taken on another thread: wait for it as the logic would, between
    // two pieces of work.
    for (int i = 0; sent && i < 500 && !app->View().CloseRequested(); ++i) {
      app->View().ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    after = app->View().CloseRequested();
    app->View().AppendLog("stopped");
  };
  EXPECT_EQ(app->Run(events), 0);
  if (!sent) GTEST_SKIP() << "no console to send Ctrl+C to";
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_EQ(Contents(s.out), "stopped\n");
  EXPECT_FALSE(app->View().CloseRequested()) << "nothing runs any more";
}

}  // namespace
}  // namespace norv::ui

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

TEST(ConsoleView, FormatsBytesInBinaryUnitsWithOneDecimal) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {5 * 1024 * 1024 + 104858, "5,1 МБ"},
      {(int64_t{35} << 30) / 10, "3,5 ГБ"},
      {INT64_MAX, "8,0 ЭБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

ConsoleView::Clock::time_point fake_now{};
ConsoleView::Clock::time_point FakeNow() { return fake_now; }

TEST(ConsoleView, TheStatusLineFollowsWhatTheLogSaysTheBarsMeasure) {
  TempStreams s;
  ConsoleView view(s.out, s.err, s.in);
  view.SetClock(&FakeNow);
  constexpr int64_t kMiB = 1 << 20;

  view.AppendLog("Пожалуйста, дождитесь завершения обновления");
  view.SetProgressMax(Bar::Total, 10);
  EXPECT_EQ(view.StatusLine(), "") << "no phase: the bars are not described";

  view.AppendLog("Анализ файлов...");
  EXPECT_EQ(view.StatusLine(), "") << "until the hashing is measured";
  view.SetProgressPosition(Bar::Total, 0);
  view.SetProgressMax(Bar::Total, 4 * kMiB);
  view.SetProgressPosition(Bar::Total, kMiB);
  EXPECT_EQ(view.StatusLine(), "Анализ файлов: 1,0 МБ из 4,0 МБ (25 %)");

  view.AppendLog("Получение адреса обновления");
  EXPECT_EQ(view.StatusLine(), "");

  view.SetProgressPosition(Bar::Total, 0);
  view.SetProgressMax(Bar::Total, 3);
  view.AppendLog("Загрузка актуальных файлов");
  view.AppendLog("Загрузка файла: docs\\a.bin");
  view.SetProgressPosition(Bar::File, 0);
  view.SetProgressMax(Bar::File, 4 * kMiB);
  EXPECT_EQ(view.StatusLine(), "Файл 1 из 3: docs\\a.bin, 0 Б из 4,0 МБ (0 %)");
  fake_now += std::chrono::seconds(2);
  view.SetProgressPosition(Bar::File, 3 * kMiB);
  EXPECT_EQ(view.StatusLine(), "Файл 1 из 3: docs\\a.bin, 3,0 МБ из 4,0 МБ (75 %), 1,5 МБ/с");

  view.SetProgressPosition(Bar::Total, 1);
  view.AppendLog("Загрузка файла: " + std::string(50, 'x') + "\xD1\x8F.txt");  // "я.txt"
  view.SetProgressMax(Bar::File, -1);  // size not known
  view.SetProgressPosition(Bar::File, 2048);
  EXPECT_EQ(view.StatusLine(), "Файл 2 из 3: …" + std::string(34, 'x') + "я.txt, 2,0 КБ");

  view.SetProgressPosition(Bar::Total, 3);
  view.AppendLog("Обновление завершено");
  view.SetProgressPosition(Bar::Total, 0);
  EXPECT_EQ(view.StatusLine(), "");
  EXPECT_EQ(Contents(s.err), "");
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

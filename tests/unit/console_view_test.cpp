// The views of runs without a window: the console view and the batch view.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/console/console_application.h"
#include "ui/console/console_view.h"

namespace norv::ui {
namespace {

std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
  return text;
}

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
  EXPECT_EQ(Contents(s.err), "Ошибка: Ошибка подключения: timeout\n");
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

// A pseudo-terminal: the view's side is a terminal, the test types and reads on the other.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("cannot open the terminal");
    in_ = ::fdopen(slave, "r");
    err_ = ::fdopen(::dup(slave), "w");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    std::fclose(in_);
    std::fclose(err_);
    ::close(master_);
  }
  std::FILE* in() { return in_; }
  std::FILE* err() { return err_; }
  void Type(const std::string& text) {
    if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot type");
  }
  // What the view wrote so far (with the terminal's echo and \r\n translation).
  std::string Screen() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int master_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST(ConsoleView, AsksOnATerminalAndReadsOneLine) {
  const struct {
    const char* typed;
    bool yes;
  } cases[] = {{"да\n", true}, {"y\n", true}, {"\n", false}, {"нет\n", false}};
  for (const auto& c : cases) {
    Terminal terminal;
    std::FILE* out = std::tmpfile();
    ConsoleView view(out, terminal.err(), terminal.in());
    terminal.Type(c.typed);
    EXPECT_EQ(view.AskYesNo("Выполнить обновление", "Выполнить его сейчас?"), c.yes) << c.typed;
    EXPECT_NE(terminal.Screen().find("Выполнить обновление: Выполнить его сейчас? [y/N] "),
              std::string::npos);
    // Nothing of one answer is left over for the next question.
    terminal.Type("y\n");
    EXPECT_TRUE(view.AskYesNo("t", "q"));
    std::fclose(out);
  }
}

TEST(ConsoleView, DrawsProgressOnATerminalAndClearsItBeforeALogLine) {
  Terminal terminal;
  std::FILE* out = std::tmpfile();
  ConsoleView view(out, terminal.err(), terminal.in());
  view.SetProgressMax(Bar::Total, 10);
  view.SetProgressPosition(Bar::Total, 5);
  EXPECT_NE(terminal.Screen().find("\r[##########          ] 5/10"), std::string::npos);

  view.SetProgressPosition(Bar::File, 50);  // the file bar keeps its own maximum (100)
  view.SetProgressMax(Bar::File, 0);        // no size known: an empty bar, no division
  view.SetProgressMax(Bar::Total, INT64_MAX);
  view.SetProgressPosition(Bar::Total, INT64_MAX);
  const std::string screen = terminal.Screen();
  EXPECT_NE(screen.find("[##########          ] 50/100"), std::string::npos);
  EXPECT_NE(screen.find("[                    ] 50/0"), std::string::npos);
  EXPECT_NE(screen.find("[####################] 9223372036854775807/9223372036854775807"),
            std::string::npos);

  view.AppendLog("Готово");
  EXPECT_EQ(terminal.Screen(), "\r\x1b[K");
  EXPECT_EQ(Contents(out), "Готово\n");
  std::fclose(out);
}

TEST(BatchView, ShowsOnlyErrorsAndAnswersNo) {
  std::FILE* err = std::tmpfile();
  BatchView view(err);
  view.AppendLog("not shown");
  view.SetProgressMax(Bar::Total, 3);
  view.SetProgressPosition(Bar::Total, 1);
  view.ShowError("Ошибка", "Ошибка подключения: refused");
  EXPECT_FALSE(view.AskYesNo("Выполнить обновление", "?"));
  EXPECT_EQ(Contents(err), "Ошибка: Ошибка подключения: refused\n");
  std::fclose(err);
}

// Points the process's stdin, stdout and stderr at files for one test.
class StdStreamsRedirected : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = ::dup(fd);
      const std::string path = dir_ / ("fd" + std::to_string(fd));
      norv::test::WriteFile(path, fd == 0 ? "y\n" : "");
      const int file = ::open(path.c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_TRUNC);
      ASSERT_GE(file, 0);
      ::dup2(file, fd);
      ::close(file);
    }
    std::clearerr(stdin);
  }
  void TearDown() override { Restore(); }
  void Restore() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) continue;
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
      saved_[fd] = -1;
    }
    std::clearerr(stdin);
  }
  std::string Out() { return norv::test::ReadFile(dir_ / "fd1"); }
  std::string Err() { return norv::test::ReadFile(dir_ / "fd2"); }

  norv::test::TempDir dir_;
  int saved_[3] = {-1, -1, -1};
};

TEST_F(StdStreamsRedirected, TheDefaultConsoleViewUsesTheProcessStreams) {
  ConsoleView view;
  view.AppendLog("первая");
  view.AppendLog("вторая");
  view.ShowError("Ошибка", "текст");
  const bool yes = view.AskYesNo("t", "q");  // stdin is a file holding "y"
  Restore();
  EXPECT_FALSE(yes);
  EXPECT_EQ(Out(), "первая\nвторая\n");
  EXPECT_EQ(Err(), "Ошибка: текст\n");
}

struct ThrowingEvents : WindowEvents {
  int shown = 0;
  void FormShow() override {
    ++shown;
    throw std::runtime_error("сбой");
  }
  void updateClick() override {}
  void genxmlClick() override {}
  void mkverClick() override {}
  void mkrelClick() override {}
};

TEST_F(StdStreamsRedirected, ConsoleApplicationRunsTheStartUpStepsOnceAndReportsTheirError) {
  auto app = CreateConsoleApplication();
  ThrowingEvents events;
  const int code = app->Run(events);
  app->View().AppendLog("после");
  Restore();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.shown, 1);
  EXPECT_EQ(Out(), "после\n");
  EXPECT_EQ(Err(), "Ошибка: сбой\n");
}

TEST_F(StdStreamsRedirected, BatchApplicationRunsNothingAndReportsErrorsOnStderr) {
  auto app = CreateBatchApplication();
  ThrowingEvents events;
  const int code = app->Run(events);
  app->View().AppendLog("hidden");
  app->View().ShowError("Ошибка", "x");
  const bool yes = app->View().AskYesNo("t", "q");
  Restore();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.shown, 0);
  EXPECT_FALSE(yes);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "Ошибка: x\n");
}

}  // namespace
}  // namespace norv::ui

// The console view on a real terminal (a pseudo-terminal) and with the process's own
// streams.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/console/console_application.h"
#include "ui/console/console_view.h"
#include "ui/progress_text.h"

namespace norv::ui {
namespace {

using test::Contents;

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
    out_ = ::fdopen(::dup(slave), "w");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    std::fclose(in_);
    std::fclose(err_);
    std::fclose(out_);
    ::close(master_);
  }
  std::FILE* in() { return in_; }
  std::FILE* err() { return err_; }
  std::FILE* out() { return out_; }
  void Resize(int columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("cannot size the terminal");
  }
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
  std::FILE* out_ = nullptr;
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

TEST(ConsoleView, KeepsOneStatusLineOnATerminalRedrawnInPlaceAndClearedAtTheEnd) {
  Terminal terminal;
  terminal.Resize(80);
  std::FILE* err = std::tmpfile();
  {
    ConsoleView view(terminal.out(), err, terminal.in());
    view.AppendLog("Загрузка актуальных файлов");
    view.SetProgressMax(Bar::Total, 2);
    EXPECT_EQ(terminal.Screen(), "Загрузка актуальных файлов\r\n") << "no status line yet";

    view.AppendLog("Загрузка файла: a.bin");
    view.SetStatusText("Файл 1 из 2 · 1,0 КБ из 2,0 КБ · a.bin");
    view.SetStatusText("Файл 1 из 2 · 1,5 КБ из 2,0 КБ · a.bin");
    std::string screen = terminal.Screen();
    EXPECT_EQ(screen.rfind("Загрузка файла: a.bin\r\n", 0), 0u) << screen;
    EXPECT_NE(screen.find("\rФайл 1 из 2 · 1,5 КБ из 2,0 КБ · a.bin\x1b[K"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\n', std::strlen("Загрузка файла: a.bin\r\n")), std::string::npos)
        << "redrawn in place, never a new line";

    view.ShowError("Ошибка", "Не удалось загрузить файл");  // errors go to err, below no status line
    EXPECT_EQ(terminal.Screen(), "\r\x1b[K");
    EXPECT_EQ(Contents(err), "Ошибка: Не удалось загрузить файл\n");

    // The logic sets a run's outcome, then logs it: it stays in the log alone.
    view.SetStatusText("Обновление завершено");
    view.AppendLog("Обновление завершено");
    screen = terminal.Screen();
    const std::string last = "\r\x1b[KОбновление завершено\r\n";
    EXPECT_EQ(screen.substr(screen.size() - std::min(screen.size(), last.size())), last)
        << "nothing left after the last line";

    view.SetStatusText("Файл 2 из 2 · b.bin");
    terminal.Screen();
  }
  EXPECT_EQ(terminal.Screen(), "\r\x1b[K") << "a status line still shown is cleared at the end";
  std::fclose(err);
}

// A status line that fills the terminal's last column, or more, wraps, and "\r" then only
// goes back to the start of its second half: every redraw would leave a copy above.
TEST(ConsoleView, OnATerminalTheStatusLineFitsItsWidthAndNeverWraps) {
  test::ScopedEnv columns("COLUMNS", "1000");  // the terminal's own width wins
  for (const int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    Terminal terminal;
    terminal.Resize(width);
    std::FILE* err = std::tmpfile();
    ConsoleView view(terminal.out(), err, terminal.in());
    EXPECT_EQ(view.StatusColumns(), static_cast<size_t>(width - 1));
    int64_t done = 0;
    for (int k = 0; k < 6; ++k) {
      const std::string name = "Данные/архив/" + std::string(20 * k, 'x') + "/отчёт " + std::to_string(k) + ".dat";
      view.AppendLog("Загрузка файла: " + name);
      for (int step = 0; step < 4; ++step) {
        done += 300 << 10;
        const RunStatus status{k, 6, done, int64_t{8} << 20, name, step ? std::optional<double>(1.5 * (1 << 20)) : std::nullopt};
        view.SetStatusText(ProgressText(status, view.StatusColumns()));
      }
    }
    const std::string screen = terminal.Screen();
    // Each drawing of the status line: from its "\r" to its "\x1b[K".
    int drawn = 0;
    for (size_t end = screen.find("\x1b[K"); end != std::string::npos; end = screen.find("\x1b[K", end + 1)) {
      const size_t start = screen.rfind('\r', end);
      ASSERT_NE(start, std::string::npos);
      const std::string line = screen.substr(start + 1, end - start - 1);
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_LE(Columns(line), static_cast<size_t>(width - 1)) << line;
      drawn += !line.empty();
    }
    EXPECT_EQ(drawn, 24);
    // Where the line has room for a name, the longest are shortened in the middle.
    if (width == 200) EXPECT_NE(screen.find("/отчёт 5.dat"), std::string::npos) << screen;
    if (width == 80) EXPECT_NE(screen.find("…"), std::string::npos) << screen;
    std::fclose(err);
  }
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
  EXPECT_EQ(code, 1);  // a script learns that the start-up steps failed
  EXPECT_TRUE(app->ForScripts());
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

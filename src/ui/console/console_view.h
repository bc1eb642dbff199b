#pragma once
// Views for runs without a window: the console view (window mode with no display) and the
// batch view (a publisher or query switch, where the window stays hidden).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ui/update_view.h"

namespace norv::ui {

// Log lines go to `out` as they are added. When `out` is a terminal, one status line below
// them shows the work in progress, redrawn in place: the hashing of "Анализ файлов..." and,
// while files download, file k of N, its name, bytes of total and the rate; it is cleared
// before every log line and at the end. Off a terminal only the log is written. Errors go
// to `err`; questions are asked on the terminal when `in` is one, otherwise answered No.
class ConsoleView : public UpdateView {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConsoleView(std::FILE* out = stdout, std::FILE* err = stderr, std::FILE* in = stdin);
  ~ConsoleView() override;

  void AppendLog(const std::string& line) override;
  void SetProgressMax(Bar bar, int64_t max) override;
  void SetProgressPosition(Bar bar, int64_t position) override;
  void SetUpdateEnabled(bool) override {}
  void SetAdminPanelVisible(bool) override {}
  void SetAdminCaption(const std::string&) override {}
  void SetBusyCursor(bool) override {}
  bool AskYesNo(const std::string& title, const std::string& text) override;
  void ShowError(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override {}
  void RequestQuit() override { quit_requested_ = true; }
  // Ctrl+C while the console application runs a handler.
  bool CloseRequested() const override;
  std::string CloseRequestText() const override { return "Работа прервана пользователем (Ctrl+C)"; }

  bool QuitRequested() const { return quit_requested_; }
  // How full a bar is, in whole per cent, by the rule every view shows.
  int Percent(Bar bar) const;
  // The status line as it stands (empty: none is shown now), without terminal controls.
  std::string StatusLine() const;
  // The clock the rate is measured with (tests).
  void SetClock(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Progress {
    int64_t max = 100;
    int64_t position = 0;
  };
  enum class Phase { kNone, kHashing, kDownloading };

  void Redraw();
  void ClearStatusLine();

  std::FILE* out_;
  std::FILE* err_;
  std::FILE* in_;
  bool out_is_terminal_;
  bool status_shown_ = false;  // a status line sits on the terminal, unterminated
  bool quit_requested_ = false;
  Progress total_;
  Progress file_;
  Phase phase_ = Phase::kNone;
  bool hashing_measured_ = false;  // the total bar counts the bytes being hashed
  std::string file_name_;
  Clock::time_point (*now_)() = &Clock::now;
  Clock::time_point file_started_{};
};

// "512 Б", "1,5 КБ", "2,0 МБ", "3,5 ГБ": binary units, one decimal.
std::string FormatBytes(int64_t bytes);

// True for the answers that mean Yes: y, yes, д, да, in any case, blanks around ignored.
bool IsYesAnswer(const std::string& answer);

// Shows nothing but errors, which go to `err` as "caption: text"; every question is No.
class BatchView : public UpdateView {
 public:
  explicit BatchView(std::FILE* err = stderr) : err_(err) {}

  void AppendLog(const std::string&) override {}
  void SetProgressMax(Bar, int64_t) override {}
  void SetProgressPosition(Bar, int64_t) override {}
  void SetUpdateEnabled(bool) override {}
  void SetAdminPanelVisible(bool) override {}
  void SetAdminCaption(const std::string&) override {}
  void SetBusyCursor(bool) override {}
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
  void ShowError(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override {}
  void RequestQuit() override {}

 private:
  std::FILE* err_;
};

}  // namespace norv::ui

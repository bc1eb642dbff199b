#pragma once
// Views for runs without a window: the console view (window mode with no display) and the
// batch view (a publisher or query switch, where the window stays hidden).
#include <cstdint>
#include <cstdio>
#include <string>

#include "ui/progress_text.h"
#include "ui/update_view.h"

namespace norv::ui {

// Log lines go to `out` as they are added. When `out` is a terminal, one status line below
// them shows the status text (the hashing, the download's totals and time left), redrawn in
// place and cut to one column less than the terminal's width so that it never wraps; a log
// line clears it until the next status text, and so does the end. Off a terminal
// only the log is written. Errors go to `err`; questions are asked on the terminal when `in`
// is one, otherwise answered No.
class ConsoleView : public UpdateView {
 public:
  explicit ConsoleView(std::FILE* out = stdout, std::FILE* err = stderr, std::FILE* in = stdin);
  ~ConsoleView() override;

  void AppendLog(const std::string& line) override;
  void SetProgressMax(Bar bar, int64_t max) override;
  void SetProgressPosition(Bar bar, int64_t position) override;
  void SetUpdateEnabled(bool) override {}
  void SetAdminPanelVisible(bool) override {}
  void SetAdminCaption(const std::string&) override {}
  void SetBusyCursor(bool) override {}
  void SetStatusText(const std::string& text) override;
  size_t StatusColumns() const override;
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

 private:
  struct Progress {
    int64_t max = 100;
    int64_t position = 0;
  };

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
  std::string status_text_;
};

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

#pragma once
// The window's controls as the window logic (TupdFrm) sees them. Implementations: the Qt
// window, the console view, the Win32 window, and a recording fake in the tests. Every
// change is visible at once (repainted), even while the logic keeps the thread busy.
#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::ui {

enum class Bar { Total, File };  // TotalProgress, FileSPProgress

class UpdateView {
 public:
  virtual ~UpdateView() = default;

  virtual void AppendLog(const std::string& line) = 0;                 // LogMemo
  // A line whose cause the system or a library also told in its own words (`detail`): the
  // user reads the line; only the run log keeps the detail.
  virtual void AppendLogWithDetail(const std::string& line, const std::string&) { AppendLog(line); }
  virtual void SetProgressMax(Bar bar, int64_t max) = 0;
  virtual void SetProgressPosition(Bar bar, int64_t position) = 0;
  virtual void SetUpdateEnabled(bool enabled) = 0;                     // the "update" button
  virtual void SetAdminPanelVisible(bool visible) = 0;                 // AdminPanel
  virtual void SetAdminCaption(const std::string& caption) = 0;        // centred on AdminPanel
  virtual void SetBusyCursor(bool busy) = 0;                           // crHourGlass / crDefault
  // The line under the bars (the status bar): what a run is doing while it works, how it
  // ended once it has; "" shows nothing.
  virtual void SetStatusText(const std::string&) {}
  // How many columns (code points) of status text the view can show whole; the logic fits
  // its text to them. A window's status bar takes any length.
  virtual size_t StatusColumns() const { return SIZE_MAX; }
  // Modal question with a question icon and Yes / No; true for Yes.
  virtual bool AskYesNo(const std::string& title, const std::string& text) = 0;
  // Modal box with the error icon and one OK button.
  virtual void ShowError(const std::string& caption, const std::string& text) = 0;
  // A fact for the run log alone (the address and versions of an update): nothing is shown.
  virtual void Note(const std::string&) {}
  virtual void ShowErrorWithDetail(const std::string& caption, const std::string& text,
                                   const std::string&) {
    ShowError(caption, text);
  }
  // Lets the window handle its pending messages (input, paint).
  virtual void ProcessMessages() = 0;
  // Ends the message loop once it next gets control; the caller goes on meanwhile.
  virtual void RequestQuit() = 0;
  // True once the user asked to close the window (or pressed Ctrl+C in the console view)
  // while an operation runs. The window then stays until the operation has stopped at a safe
  // point and asked to quit. Updated by ProcessMessages().
  virtual bool CloseRequested() const { return false; }
  // How the run log tells that request.
  virtual std::string CloseRequestText() const { return "Окно закрыто пользователем во время работы"; }
};

// "caption: text" for a view that shows both on one line, without saying a caption twice
// ("Ошибка" before "Ошибка подключения: ...").
inline std::string CaptionedText(const std::string& caption, const std::string& text) {
  if (text.rfind(caption, 0) == 0) return text;
  return caption + ": " + text;
}

// What the window's controls call back: the window's event handlers.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void FormShow() = 0;
  virtual void updateClick() = 0;
  virtual void genxmlClick() = 0;
  virtual void mkverClick() = 0;
  virtual void mkrelClick() = 0;
};

}  // namespace norv::ui

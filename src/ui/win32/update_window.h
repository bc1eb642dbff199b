#pragma once
// The update window in raw Win32 with the common controls: TupdFrm's controls as
// ui::UpdateView, and the application object that runs its message loop.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/handler_calls.h"
#include "ui/progress_scale.h"
#include "ui/ui_application.h"
#include "ui/update_view.h"

namespace norv::ui::win32 {

// Child control identifiers (GetDlgItem on the window's handle).
enum ControlId : int {
  kLogMemo = 101,
  kUpdateButton,
  kTotalProgress,
  kFileProgress,
  kMkrelButton,
  kMkverButton,
  kGenxmlButton,
  kStatusBar,
};

// A modal error box owned by `owner` (may be null). With UPDATENORV_NO_GUI_ERRORS=1 in the
// environment the error goes to stderr as "caption: text" instead, so that runs under test
// never wait for a click.
void ShowErrorBox(HWND owner, const std::string& caption, const std::string& text);

class UpdateWindow final : public UpdateView, public UiApplication {
 public:
  // Creates the window and its controls, hidden.
  UpdateWindow();
  ~UpdateWindow() override;
  UpdateWindow(const UpdateWindow&) = delete;
  UpdateWindow& operator=(const UpdateWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  UINT Dpi() const { return dpi_; }
  // The caption that AdminPanel shows centred on itself.
  const std::wstring& AdminCaption() const { return admin_caption_; }
  bool QuitRequested() const { return quit_; }
  // The handlers that the buttons call (Run sets them too); nullptr: clicks do nothing.
  void SetEvents(WindowEvents* events) { events_ = events; }
  // The font a control's caption is drawn in: narrower than the window's where the
  // caption would not fit its button otherwise.
  HFONT FontOf(HWND control) const;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  // UiApplication
  UpdateView& View() override { return *this; }
  int Run(WindowEvents& events) override;

  // UpdateView
  void AppendLog(const std::string& line) override;
  void SetProgressMax(Bar bar, int64_t max) override;
  void SetProgressPosition(Bar bar, int64_t position) override;
  void SetUpdateEnabled(bool enabled) override;
  void SetAdminPanelVisible(bool visible) override;
  void SetAdminCaption(const std::string& caption) override;
  void SetBusyCursor(bool busy) override;
  void SetStatusText(const std::string& text) override;
  bool AskYesNo(const std::string& title, const std::string& text) override;
  void ShowError(const std::string& caption, const std::string& text) override;
  void ProcessMessages() override;
  void RequestQuit() override;
  bool CloseRequested() const override { return calls_.CloseRequested(); }

 private:
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  void CreateControls();
  void ApplyDpi(UINT dpi);  // font, status-bar parts and layout for `dpi`
  void Layout();
  void Paint();
  int Scale(int pixels_at_96_dpi) const;
  RECT AdminPanelRect() const;
  static void ShowProgress(const BarOf<HWND>& bar);
  // Runs one event handler; an error that escapes it is shown and the loop goes on.
  void Dispatch(void (WindowEvents::*handler)());
  void FitCaptions();
  void Deliver(MSG& msg);

  HWND hwnd_ = nullptr;
  HWND log_memo_ = nullptr;
  HWND update_ = nullptr;
  HWND mkrel_ = nullptr;
  HWND mkver_ = nullptr;
  HWND genxml_ = nullptr;
  HWND status_bar_ = nullptr;
  WindowBars<HWND> bars_;
  HFONT font_ = nullptr;
  std::vector<std::pair<HWND, HFONT>> narrow_fonts_;  // per button, owned
  UINT dpi_ = 96;
  bool admin_visible_ = false;
  std::wstring admin_caption_;
  std::wstring status_text_;  // shown in the status bar's second part
  bool busy_ = false;
  bool quit_ = false;
  WindowEvents* events_ = nullptr;
  HandlerCalls calls_;
  // Panels are painted, not windows: their rectangles from the last layout.
  RECT panel1_{}, panel2_{};
};

}  // namespace norv::ui::win32

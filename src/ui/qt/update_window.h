#pragma once
// The update window in Qt Widgets: the controls of TupdFrm's layout, with the object
// names of the layout, showing whatever the window logic sets through UpdateView.
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/handler_calls.h"
#include "ui/progress_scale.h"
#include "ui/update_view.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace norv::ui {

class UpdateWindow : public QMainWindow, public UpdateView {
 public:
  // Shows an error that escaped a handler; ShowError unless replaced (tests).
  using ErrorPresenter = std::function<void(const std::string& caption, const std::string& text)>;

  explicit UpdateWindow(QWidget* parent = nullptr);
  ~UpdateWindow() override;

  // The handlers that the buttons call; nullptr: clicks do nothing.
  void SetEvents(WindowEvents* events) { events_ = events; }
  void SetErrorPresenter(ErrorPresenter presenter) { present_error_ = std::move(presenter); }

  // Calls one handler; an exception escaping it is shown in an error box and the loop goes
  // on. A quit requested by the handler takes effect once the loop gets control again, and
  // so does a close that the user asked for while it ran.
  void Fire(void (WindowEvents::*handler)());

  bool QuitRequested() const { return quit_requested_; }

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

 protected:
  // While a handler runs the window stays: the close is noted for the logic to act on.
  void closeEvent(QCloseEvent* event) override;

 private:
  static void ShowProgress(const BarOf<QProgressBar*>& bar);

  WindowEvents* events_ = nullptr;
  ErrorPresenter present_error_;
  bool busy_ = false;
  bool quit_requested_ = false;
  HandlerCalls calls_;

  QFrame* admin_panel_ = nullptr;
  QLabel* admin_caption_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QPushButton* update_ = nullptr;
  QLabel* status_text_ = nullptr;  // the status bar's second panel
  WindowBars<QProgressBar*> bars_;
};

}  // namespace norv::ui

#pragma once
// The toolkit's application object: owns the window and runs the message loop.
#include <memory>

#include "ui/update_view.h"

namespace norv::ui {

class UiApplication {
 public:
  virtual ~UiApplication() = default;
  virtual UpdateView& View() = 0;
  // Window mode: shows the window, calls events.FormShow() once it is shown, and runs
  // the message loop until the window is closed or a quit is requested. Errors that
  // escape a handler are shown in an error box and the loop goes on. Returns the exit code.
  virtual int Run(WindowEvents& events) = 0;
  // True when no window shows the outcome (batch, or the console without a display): a
  // script reads the exit code then.
  virtual bool ForScripts() const { return false; }
};

enum class AppMode {
  kBatch,   // no window: errors to stderr as "caption: text", questions answered No
  kWindow,  // the real window; the console view when there is no display (POSIX)
};

// Picks the implementation for this OS and mode (ui_application_posix.cpp / _win.cpp).
std::unique_ptr<UiApplication> CreateUiApplication(int& argc, char** argv, AppMode mode);

}  // namespace norv::ui

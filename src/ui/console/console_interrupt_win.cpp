#include "ui/console/console_interrupt.h"

#include <windows.h>

#include <atomic>

namespace norv::ui {

namespace {

std::atomic<bool> caught{false};

// Runs on a thread of its own. FALSE passes the event on: the process ends.
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  return caught.exchange(true) ? FALSE : TRUE;
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught = false;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
  ::SetConsoleCtrlHandler(OnControl, FALSE);
  caught = false;
}

bool InterruptCatcher::Caught() { return caught; }

}  // namespace norv::ui

#include "ui/console/console_interrupt.h"

#include <signal.h>

namespace norv::ui {

namespace {

volatile sig_atomic_t caught = 0;
struct sigaction previous {};

void OnInterrupt(int) { caught = 1; }

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The handler is reset on its first call, so that a second Ctrl+C ends the process.
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, &previous);
}

InterruptCatcher::~InterruptCatcher() {
  ::sigaction(SIGINT, &previous, nullptr);
  caught = 0;
}

bool InterruptCatcher::Caught() { return caught != 0; }

}  // namespace norv::ui

#pragma once
// Ctrl+C in the console view: the first one asks the running operation to stop at a safe
// point; a second one ends the process as usual.
namespace norv::ui {

// Catches Ctrl+C while it lives (SIGINT on POSIX, the console control handler on Windows).
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  // True once Ctrl+C came while a catcher lives.
  static bool Caught();
};

}  // namespace norv::ui

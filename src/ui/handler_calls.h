#pragma once
// How every window runs the logic's handlers: an error that escapes one is shown and the
// window goes on; handlers nest (one pumps messages while it works, and a click may start
// another), and a close asked for meanwhile waits until the outermost one has returned.
#include <exception>

#include "ui/update_view.h"

namespace norv::ui {

inline constexpr char kErrorCaption[] = "Ошибка";
// What is shown for an escaped error that carries no text of its own.
inline constexpr char kUnknownErrorText[] = "Неизвестная ошибка";

class HandlerCalls {
 public:
  // Calls `handler` on `events`; `show_error(caption, text)` shows what escapes it.
  template <typename ShowError>
  void Call(WindowEvents& events, void (WindowEvents::*handler)(), ShowError&& show_error) {
    ++depth_;
    try {
      (events.*handler)();
    } catch (const std::exception& e) {
      show_error(kErrorCaption, e.what());
    } catch (...) {
      show_error(kErrorCaption, kUnknownErrorText);
    }
    --depth_;
  }

  bool Running() const { return depth_ > 0; }

  // The user asks to close the window. True: a handler runs, the wish is kept and the
  // window must stay until the handler has returned; false: close now.
  bool DeferClose() {
    if (depth_ == 0) return false;
    close_requested_ = true;
    return true;
  }
  bool CloseRequested() const { return close_requested_; }
  // True once the outermost handler has returned after a deferred close.
  bool CloseDue() const { return close_requested_ && depth_ == 0; }

 private:
  int depth_ = 0;
  bool close_requested_ = false;
};

}  // namespace norv::ui

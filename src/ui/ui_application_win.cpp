// CreateUiApplication for Windows: the Win32 window, or no window at all for a batch run.
#include <memory>

#include "ui/console/console_view.h"
#include "ui/ui_application.h"
#include "ui/win32/update_window.h"

namespace norv::ui {

namespace {

// A batch run shows nothing but its errors, in error boxes as the window would.
class BatchErrorBoxView final : public BatchView {
 public:
  void ShowError(const std::string& caption, const std::string& text) override {
    win32::ShowErrorBox(nullptr, caption, text);
  }
};

class BatchApplication final : public UiApplication {
 public:
  UpdateView& View() override { return view_; }
  int Run(WindowEvents&) override { return 0; }

 private:
  BatchErrorBoxView view_;
};

}  // namespace

std::unique_ptr<UiApplication> CreateUiApplication(int&, char**, AppMode mode) {
  if (mode == AppMode::kBatch) return std::make_unique<BatchApplication>();
  return std::make_unique<win32::UpdateWindow>();
}

}  // namespace norv::ui

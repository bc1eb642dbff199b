#include "ui/console/console_application.h"

#include <string>

#include "ui/console/console_interrupt.h"
#include "ui/console/console_view.h"
#include "ui/handler_calls.h"

namespace norv::ui {

namespace {

class ConsoleApplication : public UiApplication {
 public:
  ConsoleApplication(std::FILE* out, std::FILE* err, std::FILE* in) : view_(out, err, in) {}

  UpdateView& View() override { return view_; }

  // There is no loop to run: the start-up steps are the whole run. Ctrl+C meanwhile asks
  // them to stop (CloseRequested); the process ends once they have.
  int Run(WindowEvents& events) override {
    InterruptCatcher catcher;
    bool failed = false;
    calls_.Call(events, &WindowEvents::FormShow, [this, &failed](const std::string& caption, const std::string& text) {
      view_.ShowError(caption, text);
      failed = true;
    });
    return failed ? 1 : 0;  // an error that escaped the start-up steps
  }
  bool ForScripts() const override { return true; }

 private:
  ConsoleView view_;
  HandlerCalls calls_;
};

class BatchApplication : public UiApplication {
 public:
  UpdateView& View() override { return view_; }
  int Run(WindowEvents&) override { return 0; }
  bool ForScripts() const override { return true; }

 private:
  BatchView view_;
};

}  // namespace

std::unique_ptr<UiApplication> CreateConsoleApplication(std::FILE* out, std::FILE* err,
                                                        std::FILE* in) {
  return std::make_unique<ConsoleApplication>(out, err, in);
}

std::unique_ptr<UiApplication> CreateBatchApplication() {
  return std::make_unique<BatchApplication>();
}

}  // namespace norv::ui

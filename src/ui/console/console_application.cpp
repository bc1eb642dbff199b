#include "ui/console/console_application.h"

#include <cstdio>
#include <exception>
#include <string>

#include "ui/console/console_view.h"

namespace norv::ui {

namespace {

class ConsoleApplication : public UiApplication {
 public:
  UpdateView& View() override { return view_; }

  // There is no loop to run: the start-up steps are the whole run.
  int Run(WindowEvents& events) override {
    try {
      events.FormShow();
    } catch (const std::exception& e) {
      view_.ShowError("Ошибка", e.what());
    } catch (...) {
      view_.ShowError("Ошибка", "Неизвестная ошибка");
    }
    return 0;
  }

 private:
  ConsoleView view_;
};

class BatchApplication : public UiApplication {
 public:
  UpdateView& View() override { return view_; }
  int Run(WindowEvents&) override { return 0; }

 private:
  BatchView view_;
};

}  // namespace

std::unique_ptr<UiApplication> CreateConsoleApplication() {
  return std::make_unique<ConsoleApplication>();
}

std::unique_ptr<UiApplication> CreateBatchApplication() {
  return std::make_unique<BatchApplication>();
}

}  // namespace norv::ui

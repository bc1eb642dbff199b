#pragma once
// The Qt application object: the QApplication and the update window, and the loop.
#include <memory>
#include <string>

#include "ui/ui_application.h"

class QApplication;
class QTranslator;

namespace norv::ui {

class UpdateWindow;

class QtApplication : public UiApplication {
 public:
  // Qt is given only the program's name, so that no command-line argument of the updater is
  // taken as a Qt option. An existing QApplication (tests) is used instead of a new one.
  explicit QtApplication(const char* program);
  ~QtApplication() override;

  UpdateView& View() override;
  int Run(WindowEvents& events) override;

  UpdateWindow& Window() { return *window_; }

 private:
  std::string program_;
  int qt_argc_ = 1;
  char* qt_argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;  // empty when the QApplication is not ours
  std::unique_ptr<QTranslator> qt_texts_;  // Qt's own texts (standard buttons) in Russian
  std::unique_ptr<UpdateWindow> window_;
};

std::unique_ptr<UiApplication> CreateQtApplication(int& argc, char** argv);

}  // namespace norv::ui

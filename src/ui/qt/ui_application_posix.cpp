// CreateUiApplication for POSIX lives beside the Qt window, so that norv_core stays free of
// Qt: only a program that links the Qt window can open one.
#include <cstdlib>

#include "ui/console/console_application.h"
#include "ui/qt/qt_application.h"
#include "ui/ui_application.h"

namespace norv::ui {

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool HasDisplay() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

}  // namespace

std::unique_ptr<UiApplication> CreateUiApplication(int& argc, char** argv, AppMode mode) {
  if (mode == AppMode::kBatch) return CreateBatchApplication();
  if (!HasDisplay()) return CreateConsoleApplication();
  return CreateQtApplication(argc, argv);
}

}  // namespace norv::ui

#pragma once
// Application objects without a toolkit: no message loop, nothing to show.
#include <memory>

#include "ui/ui_application.h"

namespace norv::ui {

// Window mode with no display: Run calls FormShow once and returns 0.
std::unique_ptr<UiApplication> CreateConsoleApplication();
// Batch mode: Run is not used and returns 0.
std::unique_ptr<UiApplication> CreateBatchApplication();

}  // namespace norv::ui

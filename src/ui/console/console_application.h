#pragma once
// Application objects without a toolkit: no message loop, nothing to show.
#include <cstdio>
#include <memory>

#include "ui/ui_application.h"

namespace norv::ui {

// Window mode with no display: Run calls FormShow once and returns 0. The console view
// writes to the given streams.
std::unique_ptr<UiApplication> CreateConsoleApplication(std::FILE* out = stdout,
                                                        std::FILE* err = stderr,
                                                        std::FILE* in = stdin);
// Batch mode: Run is not used and returns 0.
std::unique_ptr<UiApplication> CreateBatchApplication();

}  // namespace norv::ui

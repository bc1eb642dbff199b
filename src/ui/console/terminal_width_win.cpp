#include <io.h>
#include <windows.h>

#include "ui/console/terminal_width.h"

namespace norv::ui {

int TerminalColumns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const auto handle = stream ? reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))) : INVALID_HANDLE_VALUE;
  // The visible window, not the buffer: the buffer may be far wider than what shows.
  if (handle != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(handle, &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return ColumnsFromEnvironment();
}

}  // namespace norv::ui

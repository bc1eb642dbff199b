/*
 * Asks the terminal driver for the width, else falls back to the environment.
 */
#include <sys/ioctl.h>

#include "ui/console/terminal_width.h"

namespace norv::ui {

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  // A terminal may report zero columns when its size was never set.
  if (stream && ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return ColumnsFromEnvironment();
}

}  // namespace norv::ui

/*
 * Supplies a terminal width from COLUMNS, accepting only plain positive decimal numbers.
 */
#include "ui/console/terminal_width.h"

#include <optional>
#include <string>

#include "platform/env.h"

namespace norv::ui {

int ColumnsFromEnvironment() {
  const std::optional<std::string> value = platform::GetEnv("COLUMNS");
  if (!value || value->empty() || value->size() > 5 || value->find_first_not_of("0123456789") != std::string::npos)
    return 80;
  // Five digits at most, so 99999 is the largest value and fits a 32-bit int.
  const int columns = std::stoi(*value);
  return columns > 0 ? columns : 80;
}

}  // namespace norv::ui

#pragma once
// Text that the user asked for (help, version), shown where a command-line user looks.
#include <string>

namespace norv::platform {

// POSIX: stdout. Windows (a GUI program): the redirected standard output as UTF-8, else the
// console of the program that started it, else a message box with `caption` that shows
// `box_text` (shorter, so that the box fits on a screen). Lines end in "\n"; Windows gets
// "\r\n".
void ShowUserText(const std::string& caption, const std::string& text, const std::string& box_text);

}  // namespace norv::platform

#pragma once
// Text that came from outside (a server's file names) on its way to the log and the
// terminal: nothing in it may steer the terminal or fake a line of its own.
#include <string>
#include <string_view>

namespace norv::platform {

// `text` with every character that a screen would not show as itself written visibly:
// C0 controls, DEL and bytes that are not UTF-8 as "\xNN" (line feeds and escape sequences
// included); C1 controls, line and paragraph separators and the invisible format and
// direction controls (U+200B-U+200F, U+202A-U+202E, U+2060-U+2069, U+061C, U+FEFF) as
// "\u{XXXX}". Everything else, Cyrillic included, stays as it is.
std::string VisibleText(std::string_view text);

}  // namespace norv::platform

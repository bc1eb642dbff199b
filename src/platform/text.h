#pragma once
// Text conversions that depend on the OS's locale and code pages. All text is UTF-8.
#include <string>

namespace norv::platform {

// Locale-aware upper-casing of every letter (Cyrillic included), not only ASCII.
std::string UpperCase(const std::string& utf8);

// Bytes of `utf8` in the ANSI code page (UTF-8 itself on POSIX).
std::string ToAnsiCodePage(const std::string& utf8);
// Text in the ANSI code page as UTF-8 (the bytes unchanged on POSIX).
std::string FromAnsiCodePage(const std::string& ansi);
// Bytes of `utf8` in the OEM code page (UTF-8 itself on POSIX).
std::string ToOemCodePage(const std::string& utf8);
// True when the ANSI / OEM code page is UTF-8 (65001). Always false on POSIX, where
// text files are written as UTF-8 without a byte-order mark.
bool AnsiCodePageIsUtf8();
bool OemCodePageIsUtf8();

}  // namespace norv::platform

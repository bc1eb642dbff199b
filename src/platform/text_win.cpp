/*
 * Converts between UTF-8 and the Windows code pages with UTF-16 as the middle step, since the
 * system calls convert only to or from wide characters. The conversions ask for the output size
 * first, then fill a string of that size. Empty input, and input the system cannot convert, gives
 * them an empty result.
 */
#include "platform/text.h"

#include <climits>

#include "platform/win_util.h"

namespace norv::platform {

namespace {

// `text` converted to the code page `code_page`; characters it cannot hold become the
// code page's default character.
std::string ToCodePage(UINT code_page, const std::string& utf8) {
  const std::wstring wide = Widen(utf8);
  if (wide.empty()) return {};
  // The length is passed explicitly, so no terminating null is counted or written, and nulls
  // inside the text survive.
  const int n = ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string result(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

}  // namespace

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The system call counts in int, so the cast below would garble a larger size.
  if (utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring result(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), n);
  return result;
}

std::string Narrow(const wchar_t* utf16, size_t length) {
  if (length == 0 || length > INT_MAX) return {};
  const int size = static_cast<int>(length);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string result(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16, size, result.data(), n, nullptr, nullptr);
  return result;
}

std::string Narrow(const std::wstring& utf16) { return Narrow(utf16.data(), utf16.size()); }

std::string UpperCase(const std::string& utf8) {
  std::wstring wide = Widen(utf8);
  // Empty also means that Widen failed, as for text over INT_MAX bytes; the input then comes back
  // unchanged instead of being lost.
  if (wide.empty()) return utf8;
  ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return Narrow(wide);
}

std::string ToAnsiCodePage(const std::string& utf8) { return ToCodePage(CP_ACP, utf8); }
std::string ToOemCodePage(const std::string& utf8) { return ToCodePage(CP_OEMCP, utf8); }

std::string FromAnsiCodePage(const std::string& ansi) {
  if (ansi.empty() || ansi.size() > INT_MAX) return {};
  const int size = static_cast<int>(ansi.size());
  const int n = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, wide.data(), n);
  return Narrow(wide);
}

// Asks for the actual number, because CP_ACP is only a placeholder for it.
bool AnsiCodePageIsUtf8() { return ::GetACP() == CP_UTF8; }
bool OemCodePageIsUtf8() { return ::GetOEMCP() == CP_UTF8; }

}  // namespace norv::platform

#pragma once
// Helpers of the Windows implementation files: UTF-8 <-> UTF-16 at the boundary to the
// wide-character API, the system's text for an error code, and owned handles.
#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace norv::platform {

// Invalid UTF-8 / UTF-16 sequences become U+FFFD.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
std::string Narrow(const wchar_t* utf16, size_t length);

// The system's text for `code` without the trailing line break; from the message table of
// `module` when given (WinHTTP's codes live in winhttp.dll). "error <code>" when none.
std::string SystemMessage(DWORD code, HMODULE module = nullptr);

// Owns a kernel handle that is closed by CloseHandle (INVALID_HANDLE_VALUE or null: none).
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes the handle; false when CloseHandle fails (GetLastError tells why).
  bool Reset() {
    const bool ok = !valid() || ::CloseHandle(h_);
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_;
};

// Reads up to `n` bytes of the file `path` open as `file` (at most 1 GiB at a time: the
// call takes a DWORD); 0 at the end. Throws SystemError.
inline size_t ReadSome(HANDLE file, void* buffer, size_t n, const std::string& path) {
  const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD read = 0;
  if (!::ReadFile(file, buffer, chunk, &read, nullptr))
    ThrowLastError("Не удалось прочитать файл " + path);
  return read;
}

}  // namespace norv::platform

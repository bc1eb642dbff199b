#include "platform/error.h"

#include "platform/win_util.h"

namespace norv::platform {

std::string SystemMessage(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = ::FormatMessageW(flags, module, code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer) text.assign(buffer, length);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

void ThrowLastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  throw SystemError(what + ": " + SystemMessage(code));
}

}  // namespace norv::platform

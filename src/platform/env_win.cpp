#include "platform/env.h"

#include <vector>

#include "platform/win_util.h"

namespace norv::platform {

namespace {

// The expansion buffer of the Windows original: 256 characters with the terminator.
constexpr DWORD kExpandCapacity = 256;

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                              static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return Narrow(buffer.data(), n);
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

std::string TempDirectory() {
  // %TMP%, %TEMP%, ... with a trailing "\"; the folder may be longer than MAX_PATH.
  std::vector<wchar_t> buffer(MAX_PATH + 2);
  DWORD n;
  while ((n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data())) >= buffer.size())
    buffer.resize(n + 1);
  if (n == 0) return {};
  if (buffer[n - 1] == L'\\') --n;
  return Narrow(buffer.data(), n);
}

std::string ExpandEnvironment(const std::string& text) {
  const std::wstring source = Widen(text);
  std::vector<wchar_t> buffer(kExpandCapacity, L'\0');
  DWORD n = ::ExpandEnvironmentStringsW(source.c_str(), buffer.data(), kExpandCapacity);
  if (n == 0) return {};
  if (n > kExpandCapacity) {
    // Too long for the buffer: expand in full, then keep what the buffer would have held.
    buffer.assign(n, L'\0');
    n = ::ExpandEnvironmentStringsW(source.c_str(), buffer.data(), n);
    if (n == 0 || n > buffer.size()) return {};
    size_t keep = kExpandCapacity - 1;
    if (IS_HIGH_SURROGATE(buffer[keep - 1])) --keep;  // never half a character
    return Narrow(buffer.data(), keep);
  }
  size_t length = 0;
  while (length < kExpandCapacity && buffer[length] != L'\0') ++length;
  return Narrow(buffer.data(), length);
}

}  // namespace norv::platform

namespace norv::platform {

std::string UserStateFolder() {
  std::string base = GetEnv("LOCALAPPDATA").value_or("");
  if (base.empty()) return {};
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\UpdateNorv\\";
}

}  // namespace norv::platform

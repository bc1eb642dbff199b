#include "platform/file_version.h"

#include <cwchar>
#include <vector>

#include "platform/win_util.h"

namespace norv::platform {

std::string ReadFileVersion(const std::string& path) {
  const std::wstring file = Widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> info(size);  // only this allocation may fail, with std::bad_alloc
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return {};

  struct Translation {
    WORD language;
    WORD code_page;
  };
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length) || !value ||
      length < sizeof(Translation))
    return {};
  const Translation first = *static_cast<const Translation*>(value);

  wchar_t key[64];
  std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04X%04X\\FileVersion",
                first.language, first.code_page);
  value = nullptr;
  length = 0;
  if (!::VerQueryValueW(info.data(), key, &value, &length) || !value) return {};
  // The string runs to its NUL, as the portable reader reads it; the declared length
  // (wValueLength) is not trusted, but the buffer's end is.
  const wchar_t* text = static_cast<const wchar_t*>(value);
  const auto* end = reinterpret_cast<const wchar_t*>(info.data() + info.size());
  if (text < reinterpret_cast<const wchar_t*>(info.data()) || text >= end) return {};
  return Narrow(text, wcsnlen(text, static_cast<size_t>(end - text)));
}

}  // namespace norv::platform

/*
 * Turns GetLastError codes into exceptions with a Russian message. PlainCause supplies the cause
 * for the user, SystemMessage the system's own words for the detail. ThrowLastError has to run
 * right after the failed call, before another API call replaces the code.
 */
#include "platform/error.h"

#include "platform/win_util.h"

namespace norv::platform {

std::string SystemMessage(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  // Windows allocates the buffer, so no size has to be guessed, and LocalFree below gives it back.
  // Inserts stay unexpanded because no arguments are passed for markers such as %1. A null module
  // selects the system's message table.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = ::FormatMessageW(flags, module, code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer) text.assign(buffer, length);
  if (buffer) ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the detail where the code is
  // appended.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  // If no text is found for code 5, the result is "error 5".
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

std::string PlainCause(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "нет места на диске";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return "нет доступа";
    case ERROR_WRITE_PROTECT: return "диск защищён от записи";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return "файл занят другой программой";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "файл или папка не найдены";
    case ERROR_DIRECTORY: return "на пути стоит файл, а не папка";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "на этом месте уже есть файл";
    case ERROR_DIR_NOT_EMPTY: return "папка не пуста";
    case ERROR_FILENAME_EXCED_RANGE: return "слишком длинное имя";
    case ERROR_INVALID_NAME: return "имя недопустимо в этой системе";
    case ERROR_NOT_SAME_DEVICE: return "файл на другом диске";
    case ERROR_TOO_MANY_OPEN_FILES: return "открыто слишком много файлов";
    case ERROR_CRC:
    case ERROR_IO_DEVICE: return "ошибка ввода-вывода диска";
    default: return {};
  }
}

void ThrowLastError(const std::string& what) {
  // Read first: SystemMessage and the string work below may overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  const std::string cause = PlainCause(static_cast<int>(code));
  throw SystemError(what + ": " + (cause.empty() ? "системная ошибка" : cause),
                    SystemMessage(code) + ", код " + std::to_string(code));
}

}  // namespace norv::platform

/*
 * Turns errno into a thrown SystemError: ThrowLastError puts the caller's phrase before the cause
 * from PlainCause and adds the C library's text and number as the detail.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace norv::platform {

std::string PlainCause(int code) {
  switch (code) {
    case ENOSPC: return "нет места на диске";
#ifdef EDQUOT
    // Not every system defines this code, and a case label needs a defined constant.
    case EDQUOT: return "превышена дисковая квота";
#endif
    case EACCES:
    case EPERM: return "нет доступа";
    case EROFS: return "диск доступен только для чтения";
    case EBUSY:
    case ETXTBSY: return "файл занят другой программой";
    case ENOENT: return "файл или папка не найдены";
    case ENOTDIR: return "на пути стоит файл, а не папка";
    case EISDIR: return "на этом месте папка, а не файл";
    case EEXIST: return "на этом месте уже есть файл";
    case ENOTEMPTY: return "папка не пуста";
    case ENAMETOOLONG: return "слишком длинное имя";
    case ELOOP: return "путь проходит через символическую ссылку";
    case EXDEV: return "файл на другом диске";
    case EMFILE:
    case ENFILE: return "открыто слишком много файлов";
    case EIO: return "ошибка ввода-вывода диска";
    case EFBIG: return "файл слишком велик для этого диска";
    case ENXIO: return "это не обычный файл";
    default: return {};
  }
}

void ThrowLastError(const std::string& what) {
  // Copied before anything else, since strerror and the string building below may change errno.
  // For ENOSPC the message ends in "нет места на диске", for an unlisted code in "системная
  // ошибка".
  const int code = errno;
  const std::string cause = PlainCause(code);
  const std::string system = std::string(std::strerror(code)) + ", errno " + std::to_string(code);
  throw SystemError(what + ": " + (cause.empty() ? "системная ошибка" : cause), system);
}

}  // namespace norv::platform

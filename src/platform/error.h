#pragma once
// Failures of the platform layer travel as exceptions. The message is for the user: Russian,
// naming what was tried and why in plain words ("Не удалось записать файл /a/UPDATE.XML: нет
// места на диске"); the system's own text (errno, GetLastError) travels beside it as the
// detail, for the run log.
#include <stdexcept>
#include <string>

namespace norv::platform {

class SystemError : public std::runtime_error {
 public:
  explicit SystemError(const std::string& message, std::string detail = {})
      : std::runtime_error(message), detail_(std::move(detail)) {}
  // The system's own words, "" when there are none.
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Throws "<what>: <the cause in plain words>" for the last error (errno on POSIX,
// GetLastError on Windows), with the system's text and code as the detail. `what` is a
// Russian phrase naming the operation and its file ("Не удалось записать файл <path>").
[[noreturn]] void ThrowLastError(const std::string& what);

// The plain words for a system error code: "нет места на диске", "нет доступа", "файл занят
// другой программой", ...; "" for a code without a common cause.
std::string PlainCause(int code);

}  // namespace norv::platform

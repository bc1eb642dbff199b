#pragma once
// Failures of the platform layer travel as exceptions that carry the system's own message.
#include <stdexcept>
#include <string>

namespace norv::platform {

class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<what>: <the system's text for the last error>" (errno on POSIX, GetLastError on Windows).
[[noreturn]] void ThrowLastError(const std::string& what);

}  // namespace norv::platform

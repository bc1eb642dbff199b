#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace norv::platform {

void ThrowLastError(const std::string& what) {
  const int code = errno;
  throw SystemError(what + ": " + std::strerror(code));
}

}  // namespace norv::platform

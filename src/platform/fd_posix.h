#pragma once
// An owned POSIX file descriptor, and reading from one, for the POSIX implementation files.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/error.h"

namespace norv::platform {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads up to `n` bytes of the file `path` open as `fd`, again after a signal; 0 at the
// end. Throws SystemError.
inline size_t ReadSome(int fd, void* buffer, size_t n, const std::string& path) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) ThrowLastError("Не удалось прочитать файл " + path);
  }
}

}  // namespace norv::platform

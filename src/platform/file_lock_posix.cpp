#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/fd_posix.h"

namespace norv::platform {

struct FileLock::Impl {
  std::string path;
  Fd fd;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The file goes while it is still locked: whoever opened it meanwhile finds, once it has the
// lock, that the name no longer leads to its file, and starts again.
FileLock::~FileLock() { ::unlink(impl_->path.c_str()); }

std::unique_ptr<FileLock> FileLock::TryTake(const std::string& path, std::string& holder) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) ThrowLastError("Не удалось открыть файл " + path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) ThrowLastError("Не удалось заблокировать файл " + path);
      char buffer[512];
      const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
      holder.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      return nullptr;
    }
    struct stat locked, named;
    if (::fstat(fd.get(), &locked) != 0) ThrowLastError("Не удалось заблокировать файл " + path);
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != locked.st_ino || named.st_dev != locked.st_dev)
      continue;  // its last holder removed it: the lock is a new file's
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->fd = std::move(fd);
    return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
  }
}

void FileLock::Describe(const std::string& text) {
  if (::ftruncate(impl_->fd.get(), 0) == 0)
    (void)!::pwrite(impl_->fd.get(), text.data(), text.size(), 0);
}

}  // namespace norv::platform

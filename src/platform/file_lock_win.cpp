#include "platform/file_lock.h"

#include "platform/error.h"
#include "platform/win_util.h"

namespace norv::platform {

namespace {
// The locked byte lies far past the holder's line, so that others can still read it.
constexpr DWORD kLockOffsetHigh = 0x40;
}  // namespace

struct FileLock::Impl {
  Handle file;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing the handle releases the lock; the file goes with the last handle to it.
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::TryTake(const std::string& path, std::string& holder) {
  Handle file;
  for (int attempt = 0;; ++attempt) {
    file = Handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr));
    if (file.valid()) break;
    // Refused while its last holder's handle closes and the file goes: a moment later it is
    // a new one.
    if (::GetLastError() != ERROR_ACCESS_DENIED || attempt == 50) ThrowLastError("Не удалось открыть файл " + path);
    ::Sleep(10);
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) ThrowLastError("Не удалось заблокировать файл " + path);
    char buffer[512];
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) n = 0;
    holder.assign(buffer, n);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
}

void FileLock::Describe(const std::string& text) {
  ::SetFilePointer(impl_->file.get(), 0, nullptr, FILE_BEGIN);
  DWORD written = 0;
  ::WriteFile(impl_->file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::SetEndOfFile(impl_->file.get());
}

}  // namespace norv::platform

#pragma once
// An exclusive lock on a file that the system releases when the process ends, however it
// ends (POSIX: flock; Windows: LockFileEx). The file says who holds it, in a line its holder
// writes, so that whoever finds it taken can tell the user.
#include <memory>
#include <optional>
#include <string>

namespace norv::platform {

class FileLock {
 public:
  // Takes the lock on `path` (created when missing, never through a link). nullptr when
  // another process holds it; then `holder` gets what that process wrote. Throws
  // SystemError when the file cannot be opened.
  static std::unique_ptr<FileLock> TryTake(const std::string& path, std::string& holder);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces the holder's line.
  void Describe(const std::string& text);

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::platform

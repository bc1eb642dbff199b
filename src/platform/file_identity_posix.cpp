#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_facts_posix.h"
#include "platform/fd_posix.h"

namespace norv::platform {

namespace {

// 2 s and 5 ns give 2'000'000'005; the seconds are made 64 bits wide before they are multiplied.
int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Large files are read ahead harder; for small ones the hint costs more than it saves.
constexpr int64_t kAdviseFrom = int64_t{1} << 20;

// Opens `path` for reading relative to its folder, which stays open for the thread's next
// file: a listing's files come folder by folder, and an open relative to the folder walks
// one name instead of the whole path.
int OpenThroughFolder(const std::string& path) {
  struct Folder {
    std::string path;
    Fd fd;
  };
  thread_local Folder folder;
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string_view dir(path.data(), cut + 1);
  if (folder.fd.get() < 0 || folder.path != dir) {
    folder.path.assign(dir);
    folder.fd = Fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd.get() < 0) {
      folder.path.clear();
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  return ::openat(folder.fd.get(), path.c_str() + cut + 1, O_RDONLY | O_CLOEXEC);
}

}  // namespace

FileFacts FactsOf(const struct stat& st) {
  FileFacts facts;
  facts.size = static_cast<int64_t>(st.st_size);
  facts.mtime_ns = Nanoseconds(st.st_mtim);
  facts.ctime_ns = Nanoseconds(st.st_ctim);
  facts.device = static_cast<uint64_t>(st.st_dev);
  facts.file_id = static_cast<uint64_t>(st.st_ino);
  return facts;
}

std::optional<FileFacts> FileFactsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FactsOf(st);
}

struct SequentialFile::Impl {
  Fd fd;
  std::string path;
};

SequentialFile::SequentialFile(const std::string& path, bool look) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->fd = Fd(look ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : OpenThroughFolder(path));
  if (impl_->fd.get() < 0) ThrowLastError("Не удалось открыть файл " + path);
  if (!look) return;  // a folder opened by mistake fails its first read
  struct stat st;
  if (::fstat(impl_->fd.get(), &st) != 0) ThrowLastError("Не удалось открыть файл " + path);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ThrowLastError("Не удалось открыть файл " + path);
  }
  facts_ = FactsOf(st);
  if (facts_.size >= kAdviseFrom) ::posix_fadvise(impl_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

SequentialFile::~SequentialFile() = default;

size_t SequentialFile::Read(void* buffer, size_t n) {
  return ReadSome(impl_->fd.get(), buffer, n, impl_->path);
}

}  // namespace norv::platform

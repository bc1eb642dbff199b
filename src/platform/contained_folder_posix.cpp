/*
 * Resolves a relative name by opening its folders one after another from a root descriptor, then
 * acts on the last level with an *at system call. Impl::OpenParent does that walk: it throws
 * PathRefused for a bad name or a link on the way and gives nullopt for a missing folder, which
 * each caller maps to its own outcome. For a batch of staged files the order is CreateNewFile,
 * writing, SyncFiles, ReplaceWith and last SyncFolders, so that data is on disk before a rename
 * makes it visible.
 */
#include "platform/contained_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "platform/fd_posix.h"

namespace norv::platform {

namespace {

// "a/b" gives {"a", "b"}, while "", "/a", "a//b" and "a/" each yield an empty level and throw. A
// NUL is refused because c_str() would end the name there and the system would act on a shorter
// one.
std::vector<std::string> Levels(const std::string& relative, const std::string& full) {
  std::vector<std::string> levels;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    std::string level = relative.substr(start, end == std::string::npos ? end : end - start);
    if (level.empty() || level == "." || level == ".." || level.find('\0') != std::string::npos)
      throw PathRefused("Недопустимое имя: " + full);
    levels.push_back(std::move(level));
    if (end == std::string::npos) return levels;
    start = end + 1;
  }
}

// The process's file-creation mask, without changing it (Linux tells it in its status).
mode_t CurrentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    // Only the line starting with "Umask:" makes sscanf return 1. The value is octal text: "0022"
    // is read as 022.
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The folder that holds the last level, opened, and that level's name.
struct Parent {
  // Stays empty for a one-level name, where `fd` borrows the root descriptor; otherwise it owns
  // the descriptor that `fd` repeats. A Parent must therefore not outlive its Impl.
  Fd owned;
  int fd = -1;
  std::string leaf;
};

}  // namespace

struct ContainedFolder::Impl {
  mode_t umask = 022;  // read once: the status file costs milliseconds with threads running
  Fd root;

  // Walks the levels before the last without following a link. nullopt when one of them is
  // missing or no folder; PathRefused when one is a link.
  std::optional<Parent> OpenParent(const std::string& relative, const std::string& full) const {
    std::vector<std::string> levels = Levels(relative, full);
    Parent parent;
    parent.fd = root.get();
    // For "a/b/c" this opens "a" and "b"; "c" becomes the leaf unexamined, and each caller decides
    // what a link or a missing name there means.
    for (size_t i = 0; i + 1 < levels.size(); ++i) {
      const int fd = ::openat(parent.fd, levels[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        struct stat st;
        // The error of the open need not tell a link from a plain file, so the level is looked at
        // again, still relative to the folder above it.
        if (::fstatat(parent.fd, levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
          throw PathRefused("Путь проходит через ссылку: " + full);
        return std::nullopt;
      }
      parent.owned = Fd(fd);
      parent.fd = fd;
    }
    parent.leaf = levels.back();
    return parent;
  }
};

ContainedFolder::ContainedFolder(const std::string& root) : impl_(std::make_unique<Impl>()), root_(root) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
  // Without O_NOFOLLOW a root that is a link is followed. The descriptor then stays bound to that
  // folder even if its path is later renamed or pointed elsewhere.
  impl_->root = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (impl_->root.get() < 0) ThrowLastError("Не удалось открыть папку " + root_);
  impl_->umask = CurrentUmask();
}

ContainedFolder::~ContainedFolder() = default;

EntryInfo ContainedFolder::Inspect(const std::string& relative) const {
  EntryInfo info;
  const std::optional<Parent> parent = impl_->OpenParent(relative, FullPath(relative));
  struct stat st;
  if (!parent || ::fstatat(parent->fd, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return info;
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_link = S_ISLNK(st.st_mode);
  info.mode = st.st_mode & 07777;
  return info;
}

bool ContainedFolder::MakeDirectory(const std::string& relative) {
  const std::optional<Parent> parent = impl_->OpenParent(relative, FullPath(relative));
  // The process mask narrows 0777. mkdirat fails on any existing name, a link included, which
  // gives false as well.
  return parent && ::mkdirat(parent->fd, parent->leaf.c_str(), 0777) == 0;
}

std::unique_ptr<OutputFile> ContainedFolder::CreateNewFile(const std::string& relative) {
  const std::string full = FullPath(relative);
  const std::optional<Parent> parent = impl_->OpenParent(relative, full);
  if (!parent) {
    errno = ENOENT;
    ThrowLastError("Не удалось создать файл " + full);
  }
  // Readable by its owner only until it replaces a file (of mode 0600, say) or becomes a
  // new one with the default mode.
  const int fd = ::openat(parent->fd, parent->leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) ThrowLastError("Не удалось создать файл " + full);
  return OutputFile::Adopt(fd, full);
}

std::unique_ptr<OutputFile> ContainedFolder::ReopenFile(const std::string& relative, int64_t length) {
  const std::string full = FullPath(relative);
  const std::optional<Parent> parent = impl_->OpenParent(relative, full);
  if (!parent) {
    errno = ENOENT;
    ThrowLastError("Не удалось открыть файл " + full);
  }
  Fd fd(::openat(parent->fd, parent->leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) ThrowLastError("Не удалось открыть файл " + full);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowLastError("Не удалось открыть файл " + full);
  // Tested on the open descriptor, so the check and the cut concern the same file, and before
  // ftruncate, so nothing but a regular file is cut.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ThrowLastError("Не удалось открыть файл " + full);
  }
  // ftruncate leaves the file offset alone, so lseek has to move it: with `length` 600 on a
  // 1000-byte file, 400 bytes go and the next write lands at 600. A `length` past the end would
  // extend the file with zero bytes.
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 ||
      ::lseek(fd.get(), static_cast<off_t>(length), SEEK_SET) < 0)
    ThrowLastError("Не удалось открыть файл " + full);
  return OutputFile::Adopt(fd.release(), full);
}

void ContainedFolder::ReplaceWith(const std::string& staged, const std::string& target, bool program,
                                  const std::string& mode_of) {
  const std::string full = FullPath(target);
  const std::optional<Parent> from = impl_->OpenParent(staged, FullPath(staged));
  const std::optional<Parent> to = impl_->OpenParent(target, full);
  if (!from || !to) {
    errno = ENOENT;
    ThrowLastError("Не удалось заменить " + full);
  }
  const std::optional<Parent> old = mode_of.empty() ? std::nullopt : impl_->OpenParent(mode_of, FullPath(mode_of));
  // When the folder of `mode_of` is missing, the target serves as the model. When the model itself
  // is missing or no regular file, the default mode below stands.
  const Parent& model = mode_of.empty() ? *to : old ? *old : *to;
  struct stat old_file;
  // With a mask of 022 a program gets 0777 & ~022 = 0755 and any other file 0644. chmod does not
  // apply the mask, so it is taken off here.
  mode_t mode = (program ? 0777 : 0666) & ~impl_->umask;
  if (::fstatat(model.fd, model.leaf.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old_file.st_mode))
    mode = old_file.st_mode & 07777;
  // The mode comes before the rename, so the target name never shows a file still at 0600, and a
  // failed chmod leaves the old target in place.
  if (::fchmodat(from->fd, from->leaf.c_str(), mode, 0) != 0)
    ThrowLastError("Не удалось заменить " + full);
  if (::renameat(from->fd, from->leaf.c_str(), to->fd, to->leaf.c_str()) != 0)
    ThrowLastError("Не удалось заменить " + full);
}

void ContainedFolder::Rename(const std::string& from, const std::string& to) {
  const std::string full = FullPath(from);
  const std::optional<Parent> source = impl_->OpenParent(from, full);
  const std::optional<Parent> target = impl_->OpenParent(to, FullPath(to));
  if (!source || !target) {
    errno = ENOENT;
    ThrowLastError("Не удалось переместить " + full);
  }
  struct stat st;
  if (::fstatat(source->fd, source->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    ThrowLastError("Не удалось переместить " + full);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ThrowLastError("Не удалось переместить " + full);
  }
  if (::renameat2(source->fd, source->leaf.c_str(), target->fd, target->leaf.c_str(),
                  RENAME_NOREPLACE) == 0)
    return;
  // These two codes are taken to mean that the no-replace rename is not supported; any other
  // error, EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS) ThrowLastError("Не удалось переместить " + full);
  // A file system without the no-replace rename: the name is checked first.
  if (::fstatat(target->fd, target->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    ThrowLastError("Не удалось переместить " + full);
  }
  if (::renameat(source->fd, source->leaf.c_str(), target->fd, target->leaf.c_str()) != 0)
    ThrowLastError("Не удалось переместить " + full);
}

bool ContainedFolder::SyncsInBatches() { return true; }

namespace {

// Flushes `count` items, `flush(i)` each, from a few threads: the disk takes several
// flushes at once far better than one after another (a journalling file system commits
// them together). Throws the error of the first item that failed.
void FlushInParallel(size_t count, const std::function<void(size_t)>& flush) {
  constexpr size_t kThreads = 8;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  size_t failed_at = SIZE_MAX;
  std::exception_ptr failure;
  auto work = [&] {
    // fetch_add hands each index to exactly one thread, and a failed item does not stop the rest.
    // The exception is stored because one leaving a thread function would end the process.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        flush(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        // Items finish in any order: if 5 fails before 2, the error of 2 still replaces it.
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread works too: 3 items start 2 extra threads, 8 or more start 7, and 0 or 1
  // start none.
  for (size_t t = 1; t < std::min(kThreads, count); ++t) threads.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so all must end before `failure` is read
  // without the lock and before the function returns.
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void ContainedFolder::SyncFiles(const std::vector<std::string>& files) {
  FlushInParallel(files.size(), [&](size_t i) {
    const std::string full = FullPath(files[i]);
    const std::optional<Parent> parent = impl_->OpenParent(files[i], full);
    const Fd file(parent ? ::openat(parent->fd, parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!parent) errno = ENOENT;
    if (file.get() < 0 || ::fdatasync(file.get()) != 0) ThrowLastError("Не удалось записать на диск файл " + full);
  });
}

void ContainedFolder::SyncFolders(const std::vector<std::string>& folders) {
  FlushInParallel(folders.size(), [&](size_t i) {
    const std::string& relative = folders[i];
    const std::string full = FullPath(relative);
    // Needs its own branch, since Levels refuses an empty name.
    if (relative.empty()) {
      if (::fsync(impl_->root.get()) != 0) ThrowLastError("Не удалось записать на диск папку " + root_);
      return;
    }
    const std::optional<Parent> parent = impl_->OpenParent(relative, full);
    const Fd folder(parent ? ::openat(parent->fd, parent->leaf.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
    if (folder.get() < 0) return;  // gone (an undo took away a folder it made): nothing left to flush
    if (::fsync(folder.get()) != 0) ThrowLastError("Не удалось записать на диск папку " + full);
  });
}

bool ContainedFolder::RemoveFile(const std::string& relative) {
  const std::optional<Parent> parent = impl_->OpenParent(relative, FullPath(relative));
  struct stat st;
  if (!parent || ::fstatat(parent->fd, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(st.st_mode))
    return false;
  return ::unlinkat(parent->fd, parent->leaf.c_str(), 0) == 0;
}

bool ContainedFolder::RemoveEmptyDirectory(const std::string& relative) {
  const std::optional<Parent> parent = impl_->OpenParent(relative, FullPath(relative));
  return parent && ::unlinkat(parent->fd, parent->leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool LevelFitsFileSystem(const std::string& level) {
  // The explicit length 2 keeps the NUL in the search set; without it the set would be "/" alone.
  // The limit counts bytes: 127 two-byte letters (254) fit, 128 (256) do not.
  return !level.empty() && level.size() <= 255 && level != "." && level != ".." &&
         level.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace norv::platform

/*
 * Carries out path operations, folder listing and file streams with POSIX calls. Path operations
 * answer with a bool, -1 or an empty string, while the streams report a failed open, read or write
 * as a SystemError. One helper opens regular files for input streams, copies and size queries, so
 * all three refuse the same kinds of object. An output stream's descriptor also holds its state:
 * it is -1 once closed, and each write chooses between the cache and direct I/O if bypassing was
 * asked for.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/error.h"
#include "platform/fd_posix.h"
#include "platform/file_facts_posix.h"

namespace norv::platform {

namespace {

// As the deleter of a unique_ptr, it closes the folder on every way out of the listing, also when
// the callback throws.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One write may take less than it was given: of 65536 bytes it may accept 40960, and the loop goes
// on with the other 24576. With n of 0 it succeeds without a call, which the copy loop relies on
// at the end of its input.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens a regular file for reading; -1 (errno set) for anything else. A FIFO is opened
// without waiting for a writer and refused, like a device or a folder.
int OpenRegularForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // The calls so far succeeded, so errno is set by hand for the message that InputFile's
    // constructor builds from it.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  // Non-blocking mode served the open alone; the caller gets a descriptor with ordinary blocking
  // reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  // Ownership passes to the caller; without the release, the destructor would close the descriptor
  // being returned.
  return fd.release();
}

}  // namespace

char PathDelim() { return '/'; }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the returned length marks the end of the text.
  return std::string(buf, static_cast<size_t>(n));
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Anything that is not a folder counts, a FIFO or device included. A dangling link does not,
  // since stat follows it and fails.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) { return IsDir(path); }

bool MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool CopyFileNoReplace(const std::string& from, const std::string& to) {
  Fd in(OpenRegularForReading(from));
  if (in.get() < 0) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  // O_EXCL refuses an existing target in the same step that creates the file, so the unlinks below
  // remove a file made by this call. The mask passes on the permission bits, less the umask, and
  // drops set-user-ID, set-group-ID and sticky.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return false;
  static constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.get(), kChunk);
    if (r < 0 && errno == EINTR) continue;
    // At the end of the input r is 0: WriteAll succeeds with nothing to do, and the check below
    // ends the loop.
    if (r < 0 || !WriteAll(out.get(), buf.get(), static_cast<size_t>(r))) {
      ::unlink(to.c_str());
      return false;
    }
    if (r == 0) break;
  }
  // Closing may report a write error that was delayed until now, so the copy counts as done after
  // this. The release keeps the destructor from closing the number a second time.
  if (::close(out.release()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing target atomically; fall back for file systems
  // without hard links.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  // An existing target is final; any other error, such as a file system without hard links, leads
  // on to the rename.
  if (errno == EEXIST) return false;
  struct stat st;
  // lstat looks at the name itself, so even a dangling link at `to` counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link to a folder passes the check, and unlink removes the
  // link and not what it leads to.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // fsync flushes the file's data whichever descriptor wrote it, so one opened for reading is
  // enough.
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

void MakeExecutable(const std::string& path) {
  struct stat st;
  // Bits already set stay, the special ones included: 0640 becomes 0751.
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | 0111);
}

int64_t FileSize(const std::string& path) {
  // Opening instead of asking stat makes an unreadable file give -1 too, as InputFile would refuse
  // it.
  Fd fd(OpenRegularForReading(path));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FreeDiskSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
  // blocks of 4096 make 4096000 bytes.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool EnumerateDirectory(const std::string& dir, const std::function<void(const DirEntry&)>& fn, bool facts) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  // Every look at an entry goes relative to the open folder: no path is resolved again.
  const int at = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    DirEntry entry;
    entry.name = name;
    unsigned char type = e->d_type;
    struct stat st;
    bool looked = false;  // st tells what the name leads to, links followed
    // Some file systems do not tell the type in the listing, so the entry is looked at without
    // following links. If that fails too, it is passed on as a plain file entry.
    if (type == DT_UNKNOWN) {
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;  // some kind of special file
        // For a link, st describes the link itself, so its target still has to be looked at below.
        looked = type != DT_LNK;
      }
    }
    if (type == DT_DIR) {
      entry.is_dir = true;
    } else if (type == DT_LNK) {
      entry.is_link = true;
      // The target decides: a link to a FIFO or a device is as special as the thing itself.
      // A dangling link stays a file entry, whose opening fails.
      looked = ::fstatat(at, name, &st, 0) == 0;
      if (looked) {
        entry.link_to_dir = S_ISDIR(st.st_mode);
        entry.is_special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
      }
    } else if (type != DT_REG && type != DT_UNKNOWN) {
      entry.is_special = true;
    } else if (facts && !looked) {
      looked = ::fstatat(at, name, &st, 0) == 0;
    }
    // st holds something meaningful only when `looked` is set, and it may then describe a folder
    // or device behind a link, hence the second test. A file whose look failed still reaches the
    // callback, with size -1 and no facts.
    if (facts && looked && S_ISREG(st.st_mode)) {
      entry.facts = FactsOf(st);
      entry.size = entry.facts->size;
    }
    fn(entry);
  }
  return true;
}

// --- InputFile ------------------------------------------------------------------------

struct InputFile::Impl {
  Fd fd;
  std::string path;
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->fd = Fd(OpenRegularForReading(path));
  if (impl_->fd.get() < 0) ThrowLastError("Не удалось открыть файл " + path);
}

InputFile::~InputFile() = default;

size_t InputFile::Read(void* buffer, size_t n) {
  return ReadSome(impl_->fd.get(), buffer, n, impl_->path);
}

int64_t InputFile::Size() const {
  struct stat st;
  if (::fstat(impl_->fd.get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t InputFile::Position() const {
  return static_cast<int64_t>(::lseek(impl_->fd.get(), 0, SEEK_CUR));
}

void InputFile::Seek(int64_t offset) {
  // A negative offset throws. One past the end is accepted, and the next Read returns 0.
  if (::lseek(impl_->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    ThrowLastError("Не удалось прочитать файл " + impl_->path);
}

void InputFile::AdviseSequential() {
  ::posix_fadvise(impl_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// --- OutputFile -----------------------------------------------------------------------

struct OutputFile::Impl {
  Fd fd;
  std::string path;
  bool bypass = false;  // BypassCache was asked, and the file system has not refused it
  bool direct = false;  // the descriptor has O_DIRECT now

  // Turns O_DIRECT on or off for the next write; false when the file system refuses it.
  bool SetDirect(bool on) {
    // The cached state saves system calls: a run of aligned writes switches the flag once. It
    // changes only after fcntl succeeds, so it keeps matching the descriptor.
    if (direct == on) return true;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) return false;
    direct = on;
    return true;
  }
  // Whether this write may go past the cache.
  bool Aligned(const void* data, size_t n) const {
    // 8192 bytes at an address divisible by 4096 pass if the file stands at 12288, but not if it
    // stands at 100. Zero length needs its own test, as 0 % 4096 is 0 as well.
    if (reinterpret_cast<uintptr_t>(data) % kCacheBypassAlignment != 0 || n == 0 || n % kCacheBypassAlignment != 0)
      return false;
    // The position is asked of the system because no count is kept here, and an adopted descriptor
    // may start anywhere.
    const off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
    return at >= 0 && at % static_cast<off_t>(kCacheBypassAlignment) == 0;
  }
};

OutputFile::OutputFile(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  const int flags = mode == Mode::kCreateNew ? O_EXCL | O_NOFOLLOW
                    : mode == Mode::kAppend  ? O_APPEND
                                             : O_TRUNC;
  impl_->fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (impl_->fd.get() < 0) ThrowLastError("Не удалось создать файл " + path);
}

OutputFile::~OutputFile() = default;

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<OutputFile> OutputFile::Adopt(intptr_t native, const std::string& path) {
  std::unique_ptr<OutputFile> file(new OutputFile());
  // From here the object owns the descriptor and closes it, so the caller must not.
  file->impl_->fd = Fd(static_cast<int>(native));
  file->impl_->path = path;
  return file;
}

void OutputFile::Write(const void* data, size_t n) {
  Impl& file = *impl_;
  if (file.fd.get() < 0) throw SystemError("Файл " + file.path + " уже закрыт");
  if (file.bypass) {
    const bool direct = file.Aligned(data, n);
    // If turning O_DIRECT on failed, `direct` is still false and the call below returns at once.
    // If turning it off failed, that call tries again, and a second refusal throws, since an
    // unaligned write could not go through.
    if (!file.SetDirect(direct)) {
      file.bypass = false;  // tmpfs and some others: the cache it is
      if (!file.SetDirect(false)) ThrowLastError("Не удалось записать файл " + file.path);
    }
  }
  const char* p = static_cast<const char*>(data);
  for (size_t left = n; left > 0;) {
    const ssize_t w = ::write(file.fd.get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A file system that takes O_DIRECT but not these blocks (or a short write that left
      // the rest unaligned): the rest through the cache, and from now on always.
      if (errno == EINVAL && file.direct && file.SetDirect(false)) {
        file.bypass = false;
        continue;
      }
      ThrowLastError("Не удалось записать файл " + file.path);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// Sets a wish only; Write switches the descriptor block by block. On a closed file it stays off.
void OutputFile::BypassCache() { impl_->bypass = impl_->fd.get() >= 0; }

void OutputFile::Sync() {
  if (impl_->fd.get() < 0) throw SystemError("Файл " + impl_->path + " уже закрыт");
  if (::fsync(impl_->fd.get()) != 0) ThrowLastError("Не удалось записать файл " + impl_->path);
}

void OutputFile::StartWriteback() {
  // A length of 0 means up to the end of the file. This neither waits nor makes the data durable,
  // so Sync is still needed before a rename.
  if (impl_->fd.get() >= 0) ::sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void OutputFile::Close() {
  if (impl_->fd.get() < 0) return;
  // The release comes first, so even when this throws, a second Close returns at once and the
  // destructor does not close a number that may by then belong to another file.
  if (::close(impl_->fd.release()) != 0) ThrowLastError("Не удалось записать файл " + impl_->path);
}

}  // namespace norv::platform

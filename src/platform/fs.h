#pragma once
// File system service. Paths are UTF-8 text in the OS's own form ("/" on POSIX, "\" on
// Windows); relative paths resolve against the current directory. Functions that report
// success by a bool never throw; the file classes throw SystemError.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace norv::platform {

// The separator between path levels on disk: '/' on POSIX, '\\' on Windows.
char PathDelim();

// Full path of the running executable, links resolved (the real file that runs).
std::string ExecutablePath();
std::string CurrentDirectory();

bool FileExists(const std::string& path);       // a file (links followed), not a folder
bool DirectoryExists(const std::string& path);  // a folder (links followed)

// Creates one folder level; false when it exists already or its parent is missing.
bool MakeDirectory(const std::string& path);
// Copies a file; fails (false) when `to` exists. Keeps the executable bit on POSIX.
bool CopyFileNoReplace(const std::string& from, const std::string& to);
// Renames/moves a file; fails (false) when `to` exists.
bool MoveFileNoReplace(const std::string& from, const std::string& to);
// Renames `from` over `to`, replacing it atomically where the OS allows.
bool RenameReplacing(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
// Deletes an empty folder; false when it is not there, not empty, or the system refuses.
bool RemoveEmptyDirectory(const std::string& path);
// Writes what the file holds through to the disk, so that a rename of it over another one
// never leaves a partial file after a crash or power loss. False when it cannot be opened
// or flushed (errno / GetLastError tell why).
bool SyncFile(const std::string& path);
// Marks a file executable for its owner, group and others (no-op on Windows).
void MakeExecutable(const std::string& path);

// Size in bytes, or -1 when the file cannot be opened for reading as InputFile opens it.
int64_t FileSize(const std::string& path);
// Bytes that this user may still write on the file system that holds `path` (a folder);
// -1 when the system does not tell.
int64_t FreeDiskSpace(const std::string& path);

struct DirEntry {
  std::string name;      // the entry's own name, no folder part
  bool is_dir = false;   // a folder that listing may descend into
  bool is_link = false;  // a symbolic link (to a folder: is_dir stays false, listed as a folder entry)
  bool link_to_dir = false;
  // Neither a regular file nor a folder (nor a link to one): a FIFO, socket or device, which
  // nothing of ours may open.
  bool is_special = false;
  // A file's size as the enumeration tells it (on Windows always, on POSIX with `facts`
  // asked for); -1 when not known.
  int64_t size = -1;
  // With `facts` asked for, where the one look the listing takes at an entry tells them all
  // (POSIX): the facts of a regular file, or of the one a link leads to.
  std::optional<FileFacts> facts;
};
// Calls `fn` for each entry of `dir` except "." and "..", in the order the OS delivers
// them, while the enumeration stays open. False when the folder cannot be enumerated.
// `facts`: each file is looked at once, relative to the open folder, for its facts.
bool EnumerateDirectory(const std::string& dir, const std::function<void(const DirEntry&)>& fn,
                        bool facts = false);

// A regular file opened for reading; anything else (a folder, FIFO, socket or device) is
// refused without waiting. Other readers and writers are let in (on Windows also renames
// and deletions, as POSIX allows them), so that one file reached under two names can be
// read twice at once.
class InputFile {
 public:
  explicit InputFile(const std::string& path);  // throws SystemError when it cannot be opened
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to n bytes; 0 at the end. Throws SystemError on a read error.
  size_t Read(void* buffer, size_t n);
  int64_t Size() const;
  int64_t Position() const;
  void Seek(int64_t offset);  // from the start
  // Tells the OS the file will be read once, front to back (read-ahead hint).
  void AdviseSequential();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr size_t kCacheBypassAlignment = 4096;

// A file opened for writing: created, emptied or appended to, as `Mode` says.
class OutputFile {
 public:
  enum class Mode {
    kReplace,    // create, or empty an existing file
    kCreateNew,  // a file of that name must not exist yet; links are not followed
    kAppend,     // created when missing, every write goes to its end; others may read,
                 // append, rename or delete it meanwhile (a log that several runs share)
  };
  explicit OutputFile(const std::string& path, Mode mode = Mode::kReplace);  // throws SystemError
  ~OutputFile();                                 // closes; errors at close are lost, call Close()
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, size_t n);  // throws SystemError
  // Writes the data through to the disk, so that a rename of the file over another one
  // never leaves an empty or partial file after a crash or power loss. Throws SystemError.
  void Sync();
  // Starts writing what the file holds so far to the disk without waiting, so that a later
  // flush has little left to do. Only a hint: nothing happens where the system has no such
  // call (Windows), and failures are left to Sync.
  void StartWriteback();
  // From now on, writes of whole aligned blocks (the data at an address, and the file's
  // position, on kCacheBypassAlignment, the length a multiple of it) go to the disk past the
  // system's cache, where the system and the file system allow it: for a large file that is
  // written once and flushed before use, whose pages would only push other data out of the
  // cache (and, in a virtual machine, be fresh memory for every page). Other writes go
  // through the cache as before. Only a hint: nothing happens on Windows, whose handles
  // choose this when they are opened.
  void BypassCache();
  void Close();                            // throws SystemError when the data cannot be flushed

  // Takes over a file opened for writing elsewhere (a POSIX descriptor, a Windows HANDLE);
  // `path` names it in messages.
  static std::unique_ptr<OutputFile> Adopt(intptr_t native, const std::string& path);

 private:
  OutputFile();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `bytes` to `path`, replacing any file of that name. Throws SystemError.
void WriteWholeFile(const std::string& path, const std::string& bytes);
// Reads a whole regular file; throws SystemError when it cannot be opened or read, or
// when it holds more than `max_size` bytes (nothing past that is read).
std::string ReadWholeFile(const std::string& path, uint64_t max_size = UINT64_MAX);

}  // namespace norv::platform

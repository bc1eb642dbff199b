#pragma once
// The program folder as the one place a run writes. Every name is resolved level by level
// below the opened folder, and a level that is a symbolic link, a junction or any other
// reparse point is refused: whatever links the folder holds, no write, rename, new folder
// or deletion through this class reaches anything outside it.
//
// Relative names use the OS separator between levels ("/" is accepted on Windows too);
// empty levels, "." and ".." are refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace norv::platform {

// A name whose way passes through a link or junction (or is no plain relative name).
class PathRefused : public SystemError {
 public:
  using SystemError::SystemError;
};

struct EntryInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_link = false;  // the last level itself is a link / reparse point
  // POSIX: the permission bits (07777); Windows: the file attributes.
  uint32_t mode = 0;
};

class ContainedFolder {
 public:
  // Opens `root` (a link given as the root itself is followed: it is the installation's
  // own choice). Throws SystemError when it is not a folder that can be opened.
  explicit ContainedFolder(const std::string& root);
  ~ContainedFolder();
  ContainedFolder(const ContainedFolder&) = delete;
  ContainedFolder& operator=(const ContainedFolder&) = delete;

  // The folder's path, ending in the separator.
  const std::string& Root() const { return root_; }
  std::string FullPath(const std::string& relative) const { return root_ + relative; }

  // What the last level is, not following it. A missing folder on the way gives
  // `exists` false. Throws PathRefused when a level before the last is a link.
  EntryInfo Inspect(const std::string& relative) const;
  // Creates the last level only: false when it exists or its parent is missing.
  // Throws PathRefused.
  bool MakeDirectory(const std::string& relative);
  // A new file, created exclusively (nothing of that name may exist, a link included) and
  // readable by its owner only until ReplaceWith gives it its mode.
  // Throws PathRefused, or SystemError when it cannot be created.
  std::unique_ptr<OutputFile> CreateNewFile(const std::string& relative);
  // An existing regular file (never a link) opened for writing, cut to its first `length`
  // bytes, the next write going right after them: a download that goes on where it was cut.
  // It may be read meanwhile.
  // Throws PathRefused, or SystemError when it cannot be opened or cut.
  std::unique_ptr<OutputFile> ReopenFile(const std::string& relative, int64_t length);
  // Puts the complete file `staged` in place of `target` by one rename. `staged` first
  // takes the mode (Windows: the attributes) of the file it replaces, or of `mode_of` when
  // given (the old file, moved aside); with no such file, it gets the default mode,
  // executable when `program`. Throws PathRefused or SystemError; `staged` is left where
  // it was then.
  void ReplaceWith(const std::string& staged, const std::string& target, bool program,
                   const std::string& mode_of = {});
  // Renames the file `from` to `to`, which must not exist (a folder at `from` is refused
  // too). Throws PathRefused or SystemError (the file stays where it was then).
  void Rename(const std::string& from, const std::string& to);
  // Deletes an empty folder (never a link); false when it is not there, not empty, or the
  // system refuses. Throws PathRefused.
  bool RemoveEmptyDirectory(const std::string& relative);
  // Deletes a file (a link is deleted itself, never what it names); false when there is
  // no such file, it is a folder, or the system refuses. Throws PathRefused.
  bool RemoveFile(const std::string& relative);

  // Whether files written for a later rename may be left unflushed when written and made
  // durable in one batch by SyncFiles before the rename (POSIX). Elsewhere (Windows) each
  // file is flushed when written (OutputFile::Sync), and SyncFiles does nothing.
  static bool SyncsInBatches();
  // Makes the data of these files (relative names) durable, several at a time: only the
  // run's own files, never the whole file system. Throws SystemError naming the first file
  // that could not be flushed.
  void SyncFiles(const std::vector<std::string>& files);
  // Makes the entries of these folders durable (renames, new and removed names in them);
  // "" is the folder itself. Nothing to do where the system journals names (Windows).
  void SyncFolders(const std::vector<std::string>& folders);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string root_;
};

// True when one level of a relative name can be held by this system's file systems under
// exactly that name: POSIX: at most 255 bytes, no "/"; Windows: at most 255 UTF-16 units,
// none of  < > : " / \ | ? *  or controls, no trailing dot or blank, no device name
// (CON, NUL, COM1, ...). Empty levels, "." and ".." never fit.
bool LevelFitsFileSystem(const std::string& level);

}  // namespace norv::platform

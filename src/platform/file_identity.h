#pragma once
// What tells one state of a file from another without reading it: size, modification
// time, change time and the file's identity on its volume. A digest recorded with these
// facts still holds while all of them are unchanged; the change time cannot be set back
// by ordinary tools, so an edit always shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norv::platform {

struct FileFacts {
  int64_t size = -1;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
  int64_t ctime_ns = 0;  // last status change (POSIX ctime; Windows ChangeTime)
  uint64_t device = 0;   // st_dev; the volume serial number on Windows
  uint64_t file_id = 0;  // st_ino; the file index on Windows

  bool operator==(const FileFacts&) const = default;
};

// The facts of the regular file `path` names (links followed), without opening it for
// reading where the OS allows; nullopt when it is missing or no regular file.
std::optional<FileFacts> FileFactsOf(const std::string& path);

// A file opened once for one front-to-back read, with the facts of that same open. Shared
// read on POSIX; sharing denied to other openers on Windows, as for every digest.
class SequentialFile {
 public:
  // `look`: take the facts of the open (a look more per file); without it Facts() is empty
  // and the file is read to its end. Throws SystemError.
  explicit SequentialFile(const std::string& path, bool look = true);
  ~SequentialFile();
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;

  const FileFacts& Facts() const { return facts_; }
  // Reads up to n bytes; 0 at the end. Throws SystemError.
  size_t Read(void* buffer, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  FileFacts facts_;
};

}  // namespace norv::platform

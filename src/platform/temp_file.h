#pragma once
// Files and folders of this process in the shared temporary folder. Any local user can put
// anything there under any name, so no name is taken for granted: each carries the process
// id and a random part, is created exclusively (whatever lies there already, a link or a
// folder included, is never used), and is removed after use.
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace norv::platform {

// "<stem>-<process id>-<16 random hexadecimal digits><suffix>", a new one on every call.
std::string UniqueTempName(const std::string& stem, const std::string& suffix);

// A new file in TempDirectory(), open for writing; closed and removed with the object.
class TempFile {
 public:
  // Throws SystemError when the temporary folder takes no new file.
  TempFile(const std::string& stem, const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  OutputFile& file() { return *file_; }
  // Closes and removes the file now (before the process ends without unwinding, say).
  void Remove();

 private:
  std::string path_;
  std::unique_ptr<OutputFile> file_;
};

unsigned long CurrentProcessId();
// Whether a process of that id runs (as far as this user can tell).
bool ProcessIsRunning(unsigned long pid);

// Removes the files "<stem>-<process id>-<16 hexadecimal digits>..." of TempDirectory()
// whose process no longer runs (a killed run's), for each of `stems`. Returns how many.
int RemoveOrphanedTempFiles(const std::vector<std::string>& stems);

}  // namespace norv::platform

#pragma once
// One operation at a time on a program folder, across processes: an update, a manifest, a
// descriptor, a release, a self-replacement or the end of an interrupted switch. The lock is
// a file of the folder that the system unlocks when its holder dies, so a killed run never
// blocks the next. Within one process the lock is shared: an operation that runs another
// (the update runs the manifest) takes it once.
#include <memory>
#include <stdexcept>
#include <string>

namespace norv {

// Another process holds the folder; the text says which operation, since when, and that
// this one changed nothing.
class FolderBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FolderLock {
 public:
  // `folder`: the program folder, ending in the separator; `operation`: what this one does,
  // for the user of another ("обновление"). Throws FolderBusy.
  FolderLock(const std::string& folder, const std::string& operation);
  // The same, for a caller that goes on without it: nullptr when another process holds the
  // folder, and `busy` then says so.
  static std::unique_ptr<FolderLock> TryTake(const std::string& folder, const std::string& operation,
                                             std::string& busy);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
};

}  // namespace norv

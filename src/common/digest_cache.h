#pragma once
// The update client's record of the digests it computed, per user and per program folder,
// kept in the user's state folder (never in the program folder, which a manifest lists).
// A file whose size, modification time, change time and identity all equal the recorded
// ones takes its recorded digest instead of being read again. The publisher tools never
// use it.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/env.h"
#include "platform/file_identity.h"

namespace norv {

// Set to 1, every file is hashed in full (the cache is written afresh).
inline constexpr const char* kFullCheckVariable = "UPDATENORV_FULL_CHECK";

class DigestCache {
 public:
  // The cache of `program_folder` (full path, ending in the separator) for this user.
  // Nothing is reused when UPDATENORV_FULL_CHECK=1 or when the cache file is missing,
  // damaged or of another folder; nothing is kept at all when the user's state folder
  // cannot be told, cannot be created or lies inside the program folder.
  // `state_folder` is the user's (tests name another).
  explicit DigestCache(const std::string& program_folder,
                       const std::string& state_folder = platform::UserStateFolder());
  ~DigestCache();  // an unsaved run leaves the previous cache as it was
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The digest recorded for `name` (relative to the program folder) when `facts` equal the
  // recorded facts; such a record is kept for the next run without being recorded again.
  // Safe to call from several threads (for different names) while nothing is recorded.
  std::optional<std::string> Find(const std::string& name, const platform::FileFacts& facts) const;

  // Keeps `digest` of `name` for the next run, unless the file changed too recently for
  // its times to tell a later edit apart (within the clock tick of this run's start).
  void Record(const std::string& name, const platform::FileFacts& facts, const std::string& digest);

  // Replaces the cache file by this run's records and the records Find returned
  // (checksummed, written beside it and renamed over it); when that is exactly the old
  // cache, the old file simply stays. Failures are dropped: a missing cache only costs a
  // full hash.
  void Save() noexcept;

  // The cache file's path; empty when no cache is kept.
  const std::string& Path() const { return path_; }

 private:
  struct Entry {
    platform::FileFacts facts;
    std::string digest;
    mutable bool found = false;  // returned by Find and not recorded anew: kept for the next run
  };
  using Entries = std::unordered_map<std::string, Entry>;

  void Load();

  std::string folder_;
  std::string path_;
  std::string temp_path_;
  struct Pending;
  std::unique_ptr<Pending> pending_;  // the new cache file, created when the run started
  int64_t fresh_from_ns_ = 0;         // files changed at or after this are not recorded
  Entries old_;
  Entries new_;
};

}  // namespace norv

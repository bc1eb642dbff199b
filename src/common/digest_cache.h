#pragma once
// The update client's record of the digests it computed, per user and per program folder,
// kept in the user's state folder (never in the program folder, which a manifest lists).
// A file whose size, modification time, change time and identity all equal the recorded
// ones takes its recorded digest instead of being read again. The publisher tools never
// use it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/md5.h"
#include "platform/env.h"
#include "platform/file_identity.h"
#include "platform/fs.h"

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
  std::optional<std::string> Find(std::string_view name, const platform::FileFacts& facts) const;

  // Keeps `digest` of `name` for the next run, unless the file changed too recently for
  // its times to tell a later edit apart (within the clock tick of this run's start).
  void Record(std::string_view name, const platform::FileFacts& facts, const std::string& digest);

  // Checkpoints of a large file's digest (common/md5.h) for the same state of the file,
  // kept beside the cache in a small file of their own: a changed large file rebuilt from
  // this copy then digests only what follows the part it shares with it.
  void RecordCheckpoints(std::string_view name, const platform::FileFacts& facts,
                         std::vector<TMD5Checkpoint> points);
  // The checkpoints an earlier run kept for `name` in the state `facts` (none when it kept
  // none, or the file changed since). Reads their small file alone, not the cache.
  static std::vector<TMD5Checkpoint> CheckpointsOf(const std::string& program_folder, std::string_view name,
                                                   const platform::FileFacts& facts,
                                                   const std::string& state_folder = platform::UserStateFolder());

  // Replaces the cache file by this run's records and the records Find returned
  // (checksummed, written beside it and renamed over it); when that is exactly the old
  // cache, the old file simply stays. Failures are dropped: a missing cache only costs a
  // full hash.
  void Save() noexcept;

  // The cache file's path; empty when no cache is kept.
  const std::string& Path() const { return path_; }

 private:
  // A record of small fixed size; its name lies in the names text of its kind (old or new),
  // so that a folder of many files costs little more than the file of its cache.
  struct Entry {
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    platform::FileFacts facts;
    uint8_t digest[16] = {};  // the digest text's bytes
  };
  struct Records {
    std::string names;
    std::vector<Entry> entries;  // sorted by name once complete, each name once
    std::string_view Name(const Entry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
    const Entry* Lookup(std::string_view name) const;
    // False (and nothing added) when `digest` is no text of 32 upper-case hexadecimal digits.
    bool Add(std::string_view name, const platform::FileFacts& facts, std::string_view digest);
    void Sort();  // by name; of one name, the last added stays
  };

  struct PointsRecord {
    std::string name;
    platform::FileFacts facts;
    std::vector<TMD5Checkpoint> points;
  };
  static std::string CachePath(const std::string& folder, const std::string& state);
  static std::string PointsPath(const std::string& cache_path) { return cache_path + ".points"; }
  static std::vector<PointsRecord> LoadPoints(const std::string& path, const std::string& folder);
  void SavePoints() const;
  void Load();
  void Write(platform::OutputFile& file, size_t kept) const;

  std::string folder_;
  std::string path_;
  std::string temp_path_;
  struct Pending;
  std::unique_ptr<Pending> pending_;  // the new cache file, created when the run started
  int64_t fresh_from_ns_ = 0;         // files changed at or after this are not recorded
  Records old_;
  // Per old record: returned by Find and not recorded anew, so kept for the next run. Apart
  // from the records (a flag in each would cost them 8 bytes of padding), set by several
  // threads at once, one record each.
  std::unique_ptr<std::atomic<bool>[]> old_found_;
  bool Found(const Entry& old) const { return old_found_[&old - old_.entries.data()].load(std::memory_order_relaxed); }
  Records new_;
  std::vector<PointsRecord> old_points_, new_points_;
};

}  // namespace norv

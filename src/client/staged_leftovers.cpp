/*
 * Sorts the staging files that earlier runs left in a folder into plain leftovers, parts with a
 * readable record, and records that lead to no part. Collect fills these lists, Take and
 * TakePartial hand entries out by MD5 and size and mark them taken, and RemoveRest deletes what is
 * still unclaimed, so it has to come after the last request.
 */
#include "client/staged_leftovers.h"

#include <algorithm>

#include "base/ascii.h"
#include "common/etc_func.h"
#include "common/manifest_names.h"
#include "common/md5.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {

StagedLeftovers StagedLeftovers::Collect(const std::string& folder) {
  StagedLeftovers leftovers;
  leftovers.folder_ = folder;
  std::vector<std::string> entries;
  FindFilesRecursive(folder, "", entries);
  const char sep = platform::PathDelim();
  std::vector<std::string> records;
  // Gathered before the staging files are looked at, since a file may be listed ahead of its
  // record.
  for (const std::string& path : entries)
    if (!path.empty() && path.back() != sep && IsPartialRecordName(ExtractFileName(path))) records.push_back(path);
  for (const std::string& path : entries) {
    if (path.empty() || path.back() == sep || !IsStagingFileName(ExtractFileName(path))) continue;
    const std::string relative = path.substr(folder.size());
    const std::string record = PartialRecordName(path);
    if (std::find(records.begin(), records.end(), record) != records.end()) {
      // A matched record leaves the list, so those still in it after the loop have no staging
      // file.
      records.erase(std::find(records.begin(), records.end(), record));
      if (std::optional<PartialBody> part = ReadPartialRecord(record)) {
        // The record's text holds no path, so it comes from where the file was found.
        part->path = relative;
        leftovers.parts_.push_back({std::move(*part), false});
        continue;
      }
      leftovers.stray_records_.push_back(record.substr(folder.size()));  // unreadable: the file is a plain leftover
    }
    leftovers.files_.push_back({relative, platform::FileSize(path), "", false});
  }
  for (const std::string& record : records) leftovers.stray_records_.push_back(record.substr(folder.size()));
  return leftovers;
}

std::optional<StagedBody> StagedLeftovers::Take(const std::string& md5, int64_t size) {
  for (Leftover& f : files_) {
    // The size is compared first, so only candidates of the right length are hashed; a negative
    // size matches nothing.
    if (f.taken || f.size != size || size < 0) continue;
    if (f.digest.empty()) {
      try {
        TMD5Digest digest;
        MD5File(folder_ + f.path, digest);
        f.digest = MD5DigestToStr(digest);
      } catch (const platform::SystemError&) {
        // Not empty, so an unreadable file is not hashed again on the next call, and no MD5 equals
        // it.
        f.digest = "-";
      }
    }
    if (!EqualsIgnoringAsciiCase(f.digest, md5)) continue;
    f.taken = true;
    return StagedBody{f.path, FileLooksLikeProgram(folder_ + f.path)};
  }
  return std::nullopt;
}

std::optional<PartialBody> StagedLeftovers::TakePartial(const std::string& md5, int64_t size) {
  for (Part& p : parts_) {
    // Only the record's claims are compared here; StagedFile checks the address before resuming
    // and the whole digest in Finish.
    if (p.taken || p.body.size != size || !EqualsIgnoringAsciiCase(p.body.md5, md5)) continue;
    p.taken = true;
    return p.body;
  }
  return std::nullopt;
}

std::vector<int64_t> StagedLeftovers::Sizes() const {
  std::vector<int64_t> sizes;
  for (const Leftover& f : files_) sizes.push_back(f.size);
  for (const Part& p : parts_) sizes.push_back(p.body.size);  // continued by the run
  return sizes;
}

int64_t StagedLeftovers::Bytes() const {
  int64_t bytes = 0;
  for (const Leftover& f : files_)
    if (!f.taken && f.size > 0) bytes += f.size;
  return bytes;
}

int StagedLeftovers::RemoveRest() {
  int removed = 0;
  for (Leftover& f : files_) {
    if (f.taken) continue;
    removed += platform::RemoveFile(folder_ + f.path);
    // Marked even if the removal failed, so Bytes no longer counts it and a second call skips it.
    f.taken = true;
  }
  for (Part& p : parts_) {
    if (p.taken) continue;
    platform::RemoveFile(folder_ + PartialRecordName(p.body.path));  // the record first
    removed += platform::RemoveFile(folder_ + p.body.path);
    p.taken = true;
  }
  for (const std::string& record : stray_records_) platform::RemoveFile(folder_ + record);
  stray_records_.clear();
  return removed;
}

}  // namespace norv

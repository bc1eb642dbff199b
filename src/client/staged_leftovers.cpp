#include "client/staged_leftovers.h"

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
  for (const std::string& path : entries) {
    if (path.empty() || path.back() == sep || !IsStagingFileName(ExtractFileName(path))) continue;
    leftovers.files_.push_back({path.substr(folder.size()), platform::FileSize(path), "", false});
  }
  return leftovers;
}

std::optional<StagedBody> StagedLeftovers::Take(const std::string& md5, int64_t size) {
  for (Leftover& f : files_) {
    if (f.taken || f.size != size || size < 0) continue;
    if (f.digest.empty()) {
      try {
        TMD5Digest digest;
        MD5File(folder_ + f.path, digest);
        f.digest = MD5DigestToStr(digest);
      } catch (const platform::SystemError&) {
        f.digest = "-";
      }
    }
    if (!EqualsIgnoringAsciiCase(f.digest, md5)) continue;
    f.taken = true;
    return StagedBody{f.path, FileLooksLikeProgram(folder_ + f.path)};
  }
  return std::nullopt;
}

std::vector<int64_t> StagedLeftovers::Sizes() const {
  std::vector<int64_t> sizes;
  for (const Leftover& f : files_) sizes.push_back(f.size);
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
    f.taken = true;
  }
  return removed;
}

}  // namespace norv

#pragma once
// Verified downloads that an earlier run left in the program folder, because it failed or
// was killed before its switch: a retry takes one instead of fetching the file again when
// the server's list names a file of the same digest and size. What the list does not want
// is removed. A file is known only by its content: each candidate is digested before it is
// taken, so a cut or foreign file is never used. A part that a cut transfer left, with its
// record, is no candidate: it is kept for the transfer that continues it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/staged_download.h"

namespace norv {

namespace platform {
class ContainedFolder;
}

class StagedLeftovers {
 public:
  StagedLeftovers() = default;
  // Every temporary download file below `folder` (ending in the separator).
  static StagedLeftovers Collect(const std::string& folder);

  // A leftover with this digest (letter case ignored) and size, taken out of the
  // collection; its path is relative to `folder`.
  std::optional<StagedBody> Take(const std::string& md5, int64_t size);
  // A part of a file with this digest and size that a cut transfer left (with its record),
  // taken out of the collection to be continued.
  std::optional<PartialBody> TakePartial(const std::string& md5, int64_t size);
  // The sizes of the leftovers (a file of another size cannot be one of them).
  std::vector<int64_t> Sizes() const;
  // Bytes of the leftovers not taken.
  int64_t Bytes() const;
  // Removes every leftover not taken (parts and their records too); returns how many went.
  int RemoveRest();

 private:
  struct Leftover {
    std::string path;  // relative to the folder
    int64_t size = 0;
    std::string digest;  // once computed; "-" when the file could not be read
    bool taken = false;
  };
  struct Part {
    PartialBody body;
    bool taken = false;
  };
  std::string folder_;
  std::vector<Leftover> files_;
  std::vector<Part> parts_;
  std::vector<std::string> stray_records_;  // records whose part is gone
};

}  // namespace norv

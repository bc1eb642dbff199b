#pragma once
// The server's file list (UPDATE.XML) that this user's last run took, kept per update address
// with the validators the server gave for it (ETag, Last-Modified). The next run asks for the
// list with them; a server whose list has not changed answers 304 with no body, and the run
// takes the kept bytes instead of the whole list again. The kept bytes go through every check
// a downloaded list goes through (size bound, signature); a copy that is damaged or no longer
// the one that was kept is not used at all.
//
// One file per update address in the user's state folder, beside releases.txt, named after
// the MD5 of the address: "list-<32 hex digits>.kept". It holds a short text header (the
// update address, the list's address, the validators, the size and MD5 of the bytes), an
// empty line, and the list's bytes.
#include <cstdint>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "platform/env.h"

namespace norv {

// A kept list that Find found whole.
struct KeptList {
  std::string file;  // the file that keeps it
  http::ResponseValidators validators;
  int64_t size = 0;       // of the list's bytes
  std::string md5;        // of the list's bytes, 32 upper-case hexadecimal digits
  int64_t offset = 0;     // where the bytes start in `file`
};

class KeptLists {
 public:
  // Lists longer than this are not kept: a poll of a larger one costs the whole list.
  static constexpr int64_t kMaxListBytes = int64_t{64} << 20;

  // `state_folder`: the user's state folder, ending in the separator ("" keeps nothing).
  explicit KeptLists(std::string state_folder = platform::UserStateFolder());

  // The list kept for the update address `base` when it was fetched from `list_address`,
  // is no longer than `max_size` and is whole (its header reads, its size and digest match);
  // nothing otherwise.
  std::optional<KeptList> Find(const std::string& base, const std::string& list_address,
                               int64_t max_size = kMaxListBytes) const;
  // Writes the bytes of `list` to `sink`. Throws platform::SystemError when the file no
  // longer holds them as Find saw them (replaced or damaged meanwhile); `sink` may then
  // have got part of them or other bytes, and is not to be used.
  static void Copy(const KeptList& list, http::Sink& sink);

  // Keeps the list in `list_file`, fetched from `list_address` for `base` with
  // `validators`, in place of the one kept before for `base`; written to a temporary file
  // first and renamed, so a reader finds the old copy or the new one. Nothing is kept for
  // a list without validators, one longer than kMaxListBytes, or addresses that do not fit
  // the header. A state folder that cannot be written costs the copy, never the run.
  void Keep(const std::string& base, const std::string& list_address,
            const http::ResponseValidators& validators, const std::string& list_file) const noexcept;
  // Removes what is kept for `base` (a copy that is not to be trusted again).
  void Forget(const std::string& base) const noexcept;

  // The file that keeps the list of `base` ("" without a state folder).
  std::string PathFor(const std::string& base) const;
  // Whether the kept lists would lie in `folder` (ending in the separator; letter case
  // ignored): never in the program folder, which a manifest lists and the next run prunes.
  bool LiesIn(const std::string& folder) const;

 private:
  std::string folder_;
};

}  // namespace norv

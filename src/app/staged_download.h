#pragma once
// A download that never leaves its target half written. The body lands in a temporary
// file with a short name in the target's folder and is digested while it arrives; once the
// server answered 200 and the digest matched, the data is flushed to the disk and the
// temporary file takes the target's place by one rename. Until then the old target stays
// as it was, whatever happens (a failed transfer, a full disk, the process killed).
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "platform/contained_folder.h"

namespace norv {

// Removes the temporary download files that an interrupted run left in `folder` and the
// folders below it (links to folders are not followed). Returns the removed paths.
std::vector<std::string> RemoveStagingLeftovers(const std::string& folder);

struct StagedFetch {
  std::string address;
  std::string destination;     // the file that the verified body replaces
  int64_t expected_size = -1;  // shown as the file's progress maximum; -1: not known
  std::string expected_md5;    // the digest the body must have; empty: any body will do
  // Every write stays inside this folder, whatever links it holds; `destination` lies
  // below its root. None: the destination's own folder.
  platform::ContainedFolder* folder = nullptr;
  int64_t size_limit = -1;  // a body longer than this ends the transfer (BodyTooLarge)
  int deadline_seconds = 0;  // the whole transfer ends after this long; 0: no deadline
};

enum class FetchOutcome {
  kReplaced,     // status 200 and the digest matched: the destination holds the new body
  kBadStatus,    // the server answered another status; the destination is untouched
  kWrongDigest,  // the body is not the file asked for; the destination is untouched
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kBadStatus;
  int status = 0;  // the server's status code
};

// Fetches `fetch.address` into `fetch.destination` as described above. Throws
// http::HttpError when the transfer fails, BodyTooLarge past `size_limit`,
// platform::SystemError when the temporary file cannot be written or cannot take the
// destination's place (platform::PathRefused when the way to it passes through a link), and whatever `progress`
// throws (that is how a transfer is abandoned). In every case that does not return
// kReplaced, the temporary file is gone and the destination untouched.
FetchResult FetchStaged(http::HttpClient& client, const StagedFetch& fetch,
                        const http::ProgressFn& progress = {});

}  // namespace norv

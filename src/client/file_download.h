#pragma once
// One file fetched on the calling thread, with the file bar following it and the window
// kept alive: the server's manifest, a file whose early transfer failed, the updater copy.
#include <cstdint>
#include <string>

#include "client/run_reporter.h"
#include "client/staged_download.h"

namespace norv {
namespace http {
class HttpClient;
class HttpError;
}  // namespace http


enum class DownloadOutcome { kDone, kFailed, kTransportFailed };

struct DownloadReport {
  DownloadOutcome outcome = DownloadOutcome::kFailed;
  int status = 0;     // the server's answer; 0 when there was none
  std::string error;  // the transfer's error message
  std::string reason;  // the same without the address, for a line that names it
  std::string detail;  // the library's own words on it, for the run log
  FetchOutcome fetch = FetchOutcome::kBadStatus;  // when the server answered
};

// A failure that ends a download pass: the server or the way to it is gone, so the next
// file would fail the same way (a body longer than announced, or another part of it than
// the one asked for, is that file's own fault).
bool IsTransportFailure(const http::HttpError& e);

// Why a transfer failed, for a line that names the file and its address already.
std::string TransferReason(const http::HttpError& e);

// One GET of `fetch.address` into `fetch.destination` (see StagedFetch): kDone when the
// status is 200 and the body has the expected digest; only then does it take the
// destination's place. A failed transfer is reported as a connection error. Throws when the
// body cannot be written or put in place, or when `fetch.destination` is `self` (the running
// updater, which only the self-replacement may replace). `client` may be null: a client of
// its own is used then. With `body`, the verified body is handed over there instead of
// taking the destination's place.
DownloadReport DownloadOneFile(RunReporter& reporter, http::HttpClient* client,
                               const StagedFetch& fetch, const std::string& self,
                               StagedBody* body = nullptr);

}  // namespace norv

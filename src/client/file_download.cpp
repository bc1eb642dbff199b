/*
 * Runs one conditional GET through a StagedFile and turns what happens into a DownloadReport. Get
 * feeds the body to the staged file and the byte counts to the file bar; Finish then judges the
 * body, and only a kReplaced result is committed or handed to the caller. Transfer errors end up
 * in the report, while errors of other kinds pass through to the caller.
 */
#include "client/file_download.h"

#include <chrono>
#include <memory>

#include "client/download_limits.h"
#include "http/http_client.h"
#include "platform/error.h"

namespace norv {

bool IsTransportFailure(const http::HttpError& e) {
  return e.kind() != http::HttpErrorKind::kTooLarge && e.kind() != http::HttpErrorKind::kBadRange;
}

std::string TransferReason(const http::HttpError& e) { return e.reason(); }

DownloadReport DownloadOneFile(RunReporter& reporter, http::HttpClient* client,
                               const StagedFetch& fetch, const std::string& self, StagedBody* body) {
  if (!self.empty() && fetch.destination == self)
    throw platform::SystemError("Не удалось заменить файл " + fetch.destination + ": это файл самого работающего обновления");

  // Declared outside the `if` so that a client made here outlives the Get that uses the raw
  // pointer.
  std::unique_ptr<http::HttpClient> own_client;
  if (!client) {
    own_client = http::CreateHttpClient();
    client = own_client.get();
  }

  reporter.SetBarPosition(RunBar::kFile, 0);
  reporter.SetBarMax(RunBar::kFile, fetch.expected_size);
  const FileBarReset reset_file_bar(reporter);

  // Negative while the size is unknown. With expected_size -1 and a first total of 5000, the bar's
  // maximum becomes 5000 and later totals leave it alone.
  int64_t shown_max = fetch.expected_size;
  std::chrono::steady_clock::time_point last_pump;  // the first piece of the body pumps
  auto progress = [&](int64_t received, int64_t total) {
    if (shown_max < 0 && total >= 0) reporter.SetBarMax(RunBar::kFile, shown_max = total);
    reporter.SetBarPosition(RunBar::kFile, received);
    // Often enough for the window to feel alive, rarely enough to cost nothing.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pump < std::chrono::milliseconds(50)) return;
    last_pump = now;
    reporter.KeepAlive();
  };

  DownloadReport report;
  try {
    StagedFile staged(fetch);
    staged.Prepare();  // a file that cannot be written is found before the server is asked
    http::RequestOptions options;
    options.deadline_seconds = fetch.deadline_seconds;
    options.revalidate = fetch.revalidate;
    options.if_none_match = fetch.if_none_match;
    options.if_modified_since = fetch.if_modified_since;
    options.validators_out = fetch.validators;
    report.status = client->Get(fetch.address, staged, progress, options);
    report.fetch = staged.Finish(report.status);
    // With any other result the outcome stays kFailed and `error` stays empty, so the caller has
    // to look at `fetch` and `status`.
    if (report.fetch == FetchOutcome::kReplaced) {
      if (body)
        *body = staged.HandOver();
      else
        staged.Commit();
      report.outcome = DownloadOutcome::kDone;
    }
  } catch (const BodyTooLarge& e) {
    report.error = e.what();  // a failed file; the run goes on
  } catch (const http::HttpError& e) {
    reporter.ConnectionErrorWithDetail(e.what(), e.detail());
    report.error = e.what();
    report.reason = TransferReason(e);
    report.detail = e.detail();
    if (IsTransportFailure(e)) report.outcome = DownloadOutcome::kTransportFailed;
  }
  return report;
}

}  // namespace norv

#pragma once
// The download pass of a synchronisation run: every file the server's list marks to fetch,
// brought into temporary files of the program folder and verified there. Nothing of the
// installation changes here: the switch puts the bodies in place once every one of them
// has arrived. Several files are fetched at once, but each is reported in the list's order:
// one that finished early waits until all before it are done, so the log and the total bar
// read as if the files came one by one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/comparison_table.h"
#include "client/row_download.h"
#include "client/run_reporter.h"
#include "client/staged_leftovers.h"
#include "http/http_client.h"

namespace norv {

class DeltaDownload;
class DeltaWorker;
class HeadStart;
namespace platform {
class ContainedFolder;
}

struct DownloadPassSettings {
  std::string base;     // the server folder, ending in "/"
  std::string version;  // the release the files come from
  std::string folder;   // the program folder, ending in the separator
  std::string self;     // the running updater, which the pass never replaces
  platform::ContainedFolder* disk = nullptr;  // every write of the pass goes through it
  http::HttpClient* http = nullptr;           // for a file fetched again on its own
  HeadStart* head_start = nullptr;            // what it fetched while the run waited
  StagedLeftovers* leftovers = nullptr;       // what an earlier run left verified
  std::string public_key;                     // of updconf.ini: block indexes are signed
};

struct DownloadPassResult {
  int64_t to_fetch = 0;  // files the list marks to fetch
  int64_t settled = 0;   // of them, reported (verified or failed)
  int64_t arrived = 0;   // of them, verified on the disk
  int failed = 0;        // of them, not brought: the release cannot be switched to
  int refused = 0;       // of them, never asked for (the running updater, a name this
                         // system cannot hold): reported, but no reason to stay behind
  std::string first_failure;  // the first failed file and why
  // Set when the server or the way to it was lost: the pass ended there.
  std::optional<std::string> transport_failure;
  // Set when the bodies would not fit on the disk: nothing was fetched.
  std::optional<std::pair<int64_t, int64_t>> no_space;  // bytes needed, bytes free
};

// How long the pass waits before each new transfer of a file whose transfer was cut (a
// reset, a stall, the server gone), continuing where it was cut; after the last, the file
// has failed and the pass ends. Short: a server that went away for good costs the run
// only these seconds.
inline constexpr int kCutRetryDelaysMs[] = {500, 1000, 2000};

class DownloadPass {
 public:
  // `remote`: the server's rows, with the comparison's actions; `local`: the program's.
  DownloadPass(RunReporter& reporter, DownloadPassSettings settings, const ComparisonTable& remote,
               const ComparisonTable& local);
  // Verified bodies that were not handed over stay on the disk for a later run.
  ~DownloadPass();
  DownloadPass(const DownloadPass&) = delete;
  DownloadPass& operator=(const DownloadPass&) = delete;

  // Files the list marks to fetch.
  int64_t FileCount() const { return to_fetch_; }
  // Runs the pass (only when FileCount() is not 0). Throws RunCancelled, and what the
  // reporter throws.
  DownloadPassResult Run();
  // After a pass with nothing failed: each verified body with its target (relative to the
  // program folder), for the switch.
  std::vector<std::pair<std::string, StagedBody>> HandOverBodies();

 private:
  // kInUse: the running updater, or a place behind a link; kStaging: no temporary file.
  enum class Refusal : uint8_t { kNone, kName, kInUse, kStaging };
  // What only a few rows need.
  struct RowNotes {
    std::string refusal_reason;  // why the row was refused, for the user
    std::string refusal_detail;  // kStaging: the system's own words
    std::string delta_line;      // the run log's word on how the file came
  };
  // One file to fetch: small, since a release may bring hundreds of thousands. Its
  // download exists from when its transfer is made (shortly before it may start) until it
  // is settled; a verified body is kept then as `body` for the switch.
  struct Row {
    const ComparisonRow* row = nullptr;
    Refusal refusal = Refusal::kNone;  // refused before any transfer
    bool announced = false;            // its "Загрузка файла" line is in the log
    bool verified = false;             // settled with a verified body
    std::unique_ptr<RowDownload> download;
    OwnDownload* own = nullptr;      // `download`, when the pass transfers it
    DeltaDownload* delta = nullptr;  // `download`, while it is built from the old copy
    std::unique_ptr<RowNotes> notes;
    StagedBody body;
  };
  struct Ended {};  // a transport failure: nothing after it is fetched

  void Prepare();
  void PrepareRow(Row& row);
  void StageRow(Row& row);
  http::Transfer MakeTransfer(Row& row);
  std::string Address(const Row& row) const;
  std::string LocalPath(const Row& row) const;
  static RowNotes& Notes(Row& row);
  bool CheckSpace();
  void Transfer();
  void StartDeltas();
  void SettleDelta(Row& row);
  void ReportReady();
  bool Settle(Row& row);
  bool SettleEnded(Row& row);
  bool FetchAgain(Row& row);
  void TryAgainIfCut(Row& row);
  void TransferAgain(Row& row);
  void Wait(int milliseconds);
  // The line for a file that did not arrive, with why (and the library's words for the log).
  void LogNotFetched(const Row& row, const std::string& reason, const std::string& detail = {});
  void Failed(const Row& row, const std::string& reason);
  void Tick();
  RunProgress Totals() const;
  // What `row` brings over the network, all told: the list's size until a download knows better.
  static int64_t NetworkBytes(const Row& row);
  // The window's figures, at most every 50 ms (they cost a look at every row), or now.
  void ShowProgress(bool now = false);
  void EndPass(const std::string& error);

  RunReporter& reporter_;
  const DownloadPassSettings settings_;
  const ComparisonTable& remote_;
  const ComparisonTable& local_;
  const int64_t to_fetch_;
  // Where the system allows, the bodies are made durable all at once before the switch
  // rather than one flush each.
  const bool flush_together_;
  std::vector<Row> rows_;
  std::vector<uint32_t> to_transfer_;  // the rows the pass transfers itself, in order
  size_t next_ = 0;  // the first row not reported yet
  // The network bytes of the rows reported, and of downloads that another took over (a
  // build from an old copy that fell back to the whole file, a head start's transfer asked
  // for again): both counted as done in the totals.
  int64_t settled_network_ = 0;
  int64_t spent_before_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
  size_t shown_on_file_bar_ = SIZE_MAX;
  DownloadPassResult result_;
  std::unique_ptr<DeltaWorker> delta_;  // builds the changed large files beside the transfers
};

}  // namespace norv

#pragma once
// The download pass of a synchronisation run: every file the server's list marks to fetch.
// Several files are fetched at once, but each is reported, and put in place, in the list's
// order: one that finished early waits until all before it are done. So the log and the
// total bar read as if the files came one by one, and whatever ends the pass early leaves
// every file after that point as it was.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/comparison_table.h"
#include "client/row_download.h"
#include "client/run_reporter.h"
#include "http/http_client.h"

namespace norv {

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
};

struct DownloadPassResult {
  int64_t to_fetch = 0;  // files the list marks to fetch
  int64_t settled = 0;   // of them, reported (fetched or failed)
  int not_updated = 0;   // of them, failed
  // Set when the server or the way to it was lost: the pass ended there.
  std::optional<std::string> transport_failure;
};

class DownloadPass {
 public:
  // `remote`: the server's rows, with the comparison's actions; `local`: the program's.
  DownloadPass(RunReporter& reporter, DownloadPassSettings settings, const ComparisonTable& remote,
               const ComparisonTable& local);
  ~DownloadPass();
  DownloadPass(const DownloadPass&) = delete;
  DownloadPass& operator=(const DownloadPass&) = delete;

  // Files the list marks to fetch.
  int64_t FileCount() const { return to_fetch_; }
  // Runs the pass (only when FileCount() is not 0). Throws RunCancelled, and what the
  // reporter throws.
  DownloadPassResult Run();

 private:
  enum class Refusal { kNone, kName, kReplace };
  struct Row {
    const ComparisonRow* row = nullptr;
    std::string address, local_path;
    Refusal refusal = Refusal::kNone;     // refused before any transfer
    std::unique_ptr<RowDownload> download;
    OwnDownload* own = nullptr;           // `download`, when the pass transfers it
    bool announced = false;               // its "Загрузка файла" line is in the log
  };
  struct Ended {};  // a transport failure: nothing after it is fetched

  std::vector<http::Transfer> Prepare();
  void PrepareRow(Row& row);
  void Transfer(std::vector<http::Transfer> transfers);
  void ReportReady();
  bool Settle(Row& row);
  bool SettleEnded(Row& row);
  void MakeDurable(const RowDownload& download);
  bool FetchAgain(Row& row);
  void Tick();
  void EndPass(const std::string& error);

  RunReporter& reporter_;
  const DownloadPassSettings settings_;
  const ComparisonTable& remote_;
  const ComparisonTable& local_;
  const int64_t to_fetch_;
  // Where the system allows, downloads are made durable many at once just before they are
  // put in place, rather than one flush each: every download closed before a flush starts
  // is covered by it.
  const bool flush_together_;
  std::atomic<uint64_t> closed_own_{0};
  FlushMark durable_;
  std::vector<Row> rows_;
  size_t next_ = 0;  // the first row not reported yet
  size_t shown_on_file_bar_ = SIZE_MAX;
  DownloadPassResult result_;
};

}  // namespace norv

#include "client/download_pass.h"

#include "client/download_limits.h"
#include "client/file_download.h"
#include "client/head_start.h"
#include "common/manifest_names.h"
#include "common/paths.h"
#include "common/release_layout.h"
#include "platform/contained_folder.h"
#include "platform/error.h"

namespace norv {
namespace {

int64_t CountToFetch(const ComparisonTable& remote) {
  int64_t count = 0;
  for (const ComparisonRow& row : remote.Rows()) count += row.ACTION == kReplace;
  return count;
}

}  // namespace

DownloadPass::DownloadPass(RunReporter& reporter, DownloadPassSettings settings,
                           const ComparisonTable& remote, const ComparisonTable& local)
    : reporter_(reporter),
      settings_(std::move(settings)),
      remote_(remote),
      local_(local),
      to_fetch_(CountToFetch(remote)),
      flush_together_(platform::ContainedFolder::FlushesWholeFileSystem()) {}

DownloadPass::~DownloadPass() = default;

DownloadPassResult DownloadPass::Run() {
  reporter_.SetBarPosition(RunBar::kTotal, 0);
  reporter_.SetBarMax(RunBar::kTotal, to_fetch_);
  reporter_.Log("Загрузка актуальных файлов");
  std::vector<http::Transfer> transfers = Prepare();
  const FileBarReset reset_file_bar(reporter_);
  try {
    Transfer(std::move(transfers));
  } catch (const Ended&) {
    // The closing line tells why; every file after this one stays as it was.
  }
  result_.to_fetch = to_fetch_;
  return result_;
}

std::vector<http::Transfer> DownloadPass::Prepare() {
  if (settings_.head_start) settings_.head_start->StopFetching();
  rows_.reserve(static_cast<size_t>(to_fetch_));
  std::vector<http::Transfer> transfers;
  for (const ComparisonRow& remote_row : remote_.Rows()) {
    if (remote_row.ACTION != kReplace) continue;
    Row& row = rows_.emplace_back();
    row.row = &remote_row;
    PrepareRow(row);
    if (!row.own) continue;
    OwnDownload* own = row.own;
    http::Transfer& t = transfers.emplace_back();
    t.url = row.address;
    t.sink = &own->staged();
    t.finish = [own](int status) { own->Finish(status); };
    t.done = [this, own](int, std::exception_ptr error) {
      own->End(error);
      ReportReady();
    };
  }
  return transfers;
}

void DownloadPass::PrepareRow(Row& row) {
  const ComparisonRow& r = *row.row;
  row.address = ReleaseFileAddress(settings_.base, settings_.version, r.NAME);
  row.local_path = settings_.folder + FromWireName(r.NAME);
  // A name this client cannot hold under exactly that name would be fetched again on
  // every run (or would address a temporary file of the run): refused, never asked for.
  if (!ClientCanHoldName(r.NAME, /*folder=*/false)) {
    row.refusal = Refusal::kName;
    return;
  }
  try {
    // The running updater is in use: nothing but the self-replacement may replace it.
    if (row.local_path == settings_.self)
      throw platform::SystemError("The file is in use: " + row.local_path);
    // Made now: the temporary file is created in it once the body starts to arrive.
    const std::string dir = ExtractFilePath(FromWireName(r.NAME));
    if (!dir.empty()) settings_.disk->MakeDirectory(dir.substr(0, dir.size() - 1));
    if (settings_.head_start) row.download = settings_.head_start->Claim(r.NAME, r.MD5, r.SIZE);
    if (row.download) return;  // fetched, or being fetched, while the run waited
    // The body may be exactly as long as the manifest says.
    auto staged = std::make_unique<StagedFile>(StagedFetch{
        row.address, row.local_path, r.SIZE, r.MD5, settings_.disk, r.SIZE, 0, flush_together_});
    auto own = std::make_unique<OwnDownload>(std::move(staged), closed_own_);
    row.own = own.get();
    row.download = std::move(own);
  } catch (const std::exception&) {
    row.refusal = Refusal::kReplace;
  }
}

void DownloadPass::Transfer(std::vector<http::Transfer> transfers) {
  ReportReady();
  http::ParallelGet parallel;
  if (settings_.head_start) parallel.UseClients(settings_.head_start->Clients());  // open already
  parallel.Run(std::move(transfers), [this] { Tick(); });
  ReportReady();
  while (settings_.head_start && next_ < rows_.size()) {  // only the head start's are left
    settings_.head_start->WaitForChange(100);
    Tick();
  }
}

void DownloadPass::ReportReady() {
  for (; next_ < rows_.size(); ++next_) {
    Row& row = rows_[next_];
    // A file is announced when the log comes to it, and settled once it has ended; a close
    // request between the two leaves it as it was.
    if (!row.announced) {
      reporter_.KeepAlive();
      reporter_.Log("Загрузка файла: " + row.row->NAME);
      row.announced = true;
    }
    if (row.refusal == Refusal::kNone && !row.download->Ended()) break;
    reporter_.KeepAlive();
    if (!Settle(row)) {
      ++result_.not_updated;
      if (local_.Locate(row.row->NAME)) reporter_.Log("Оставлена прежняя версия файла: " + row.local_path);
    }
    reporter_.SetBarPosition(RunBar::kTotal, ++result_.settled);
  }
}

// True when the file is in place.
bool DownloadPass::Settle(Row& row) {
  switch (row.refusal) {
    case Refusal::kName:
      reporter_.Log("Не удалось загрузить файл: " + row.local_path + " " + row.address);
      return false;
    case Refusal::kReplace:
      reporter_.Log("Не удалось заменить файл: " + row.local_path);
      return false;
    case Refusal::kNone:
      break;
  }
  bool updated = false;
  try {
    updated = SettleEnded(row);
  } catch (const BodyTooLarge&) {
    reporter_.Log("Не удалось загрузить файл: " + row.local_path + " " + row.address);
  } catch (const http::HttpError& e) {
    reporter_.ConnectionError(e.what());
    reporter_.Log("Не удалось загрузить файл: " + row.local_path + " " + row.address);
    if (IsTransportFailure(e)) EndPass(e.what());
  } catch (const RunCancelled&) {
    throw;
  } catch (const std::exception&) {
    reporter_.Log("Не удалось заменить файл: " + row.local_path);
  }
  row.download->Release();
  return updated;
}

bool DownloadPass::SettleEnded(Row& row) {
  if (const std::exception_ptr error = row.download->Error()) std::rethrow_exception(error);
  if (row.download->Verified()) {
    MakeDurable(*row.download);
    row.download->Commit();
    return true;
  }
  if (row.download->WorthAnotherTry()) return FetchAgain(row);
  reporter_.Log("Не удалось загрузить файл: " + row.local_path + " " + row.address);
  return false;
}

void DownloadPass::MakeDurable(const RowDownload& download) {
  if (!flush_together_ || download.CoveredBy(durable_)) return;
  const FlushMark mark{closed_own_.load(),
                       settings_.head_start ? settings_.head_start->ClosedCount() : 0};
  settings_.disk->FlushFileSystem();
  durable_ = mark;
}

// The head start's transfer failed: the run asks once more, reporting as usual.
bool DownloadPass::FetchAgain(Row& row) {
  const ComparisonRow& r = *row.row;
  const DownloadReport again = DownloadOneFile(
      reporter_, settings_.http,
      StagedFetch{row.address, row.local_path, r.SIZE, r.MD5, settings_.disk, r.SIZE, 0, false},
      settings_.self);
  if (again.outcome == DownloadOutcome::kDone) return true;
  reporter_.Log("Не удалось загрузить файл: " + row.local_path + " " + row.address);
  if (again.outcome == DownloadOutcome::kTransportFailed) EndPass(again.error);
  return false;
}

// The file bar follows the file the log waits for.
void DownloadPass::Tick() {
  if (next_ < rows_.size() && rows_[next_].download) {
    const Row& row = rows_[next_];
    if (shown_on_file_bar_ != next_) {
      shown_on_file_bar_ = next_;
      reporter_.SetBarMax(RunBar::kFile, row.row->SIZE);
    }
    reporter_.SetBarPosition(RunBar::kFile, row.download->Received());
  }
  reporter_.KeepAlive();
  if (settings_.head_start) ReportReady();  // its downloads end without a call here
}

void DownloadPass::EndPass(const std::string& error) {
  result_.transport_failure = error;
  throw Ended{};
}

}  // namespace norv

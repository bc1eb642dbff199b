#include "client/download_pass.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "client/delta_download.h"
#include "client/download_limits.h"
#include "client/file_download.h"
#include "client/head_start.h"
#include "base/sentence.h"
#include "common/digest_cache.h"
#include "common/error_detail.h"
#include "common/manifest_names.h"
#include "common/paths.h"
#include "common/release_layout.h"
#include "platform/contained_folder.h"
#include "platform/error.h"
#include "platform/file_identity.h"
#include "platform/fs.h"

namespace norv {
namespace {

// "2 с", "0,5 с".
std::string Seconds(int milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (const int tenths = milliseconds % 1000 / 100) text += "," + std::to_string(tenths);
  return text + " с";
}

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
      flush_together_(platform::ContainedFolder::SyncsInBatches()) {}

DownloadPass::~DownloadPass() {
  delta_.reset();  // its thread writes into the rows' files
  // Also the bodies that arrived but were never reported (the pass ended before them).
  for (Row& row : rows_)
    if (row.download) row.download->Keep();
}

DownloadPassResult DownloadPass::Run() {
  reporter_.SetBarPosition(RunBar::kTotal, 0);
  reporter_.SetBarMax(RunBar::kTotal, to_fetch_);
  reporter_.Log("Загрузка актуальных файлов");
  Prepare();
  result_.to_fetch = to_fetch_;
  if (!CheckSpace()) return result_;
  const FileBarReset reset_file_bar(reporter_);
  try {
    Transfer();
  } catch (const Ended&) {
    // The closing line tells why; nothing of the installation has changed.
  }
  return result_;
}

std::vector<std::pair<std::string, StagedBody>> DownloadPass::HandOverBodies() {
  std::vector<std::pair<std::string, StagedBody>> bodies;
  bodies.reserve(static_cast<size_t>(result_.arrived));
  for (Row& row : rows_) {
    if (!row.verified) continue;
    bodies.emplace_back(FromWireName(row.row->NAME), std::move(row.body));
    row.verified = false;
  }
  // The rows are done with, but for what may still hold a body for a later run.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& row) { return !row.download; }), rows_.end());
  rows_.shrink_to_fit();
  next_ = rows_.size();
  return bodies;
}

void DownloadPass::Prepare() {
  if (settings_.head_start) settings_.head_start->StopFetching();
  rows_.reserve(static_cast<size_t>(to_fetch_));
  for (const ComparisonRow& remote_row : remote_.Rows()) {
    if (remote_row.ACTION != kReplace) continue;
    Row& row = rows_.emplace_back();
    row.row = &remote_row;
    PrepareRow(row);
  }
  // What an earlier run left and this list does not want goes now, before the space for
  // the new bodies is counted.
  if (settings_.leftovers) settings_.leftovers->RemoveRest();
  StartDeltas();
  // The rest comes by the pass's own transfers, each made when it may start.
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (row.refusal == Refusal::kNone && (!row.download || (row.own && !row.delta)))
      to_transfer_.push_back(static_cast<uint32_t>(i));
  }
}

std::string DownloadPass::Address(const Row& row) const {
  return ReleaseFileAddress(settings_.base, settings_.version, row.row->NAME);
}

std::string DownloadPass::LocalPath(const Row& row) const { return settings_.folder + FromWireName(row.row->NAME); }

DownloadPass::RowNotes& DownloadPass::Notes(Row& row) {
  if (!row.notes) row.notes = std::make_unique<RowNotes>();
  return *row.notes;
}

http::Transfer DownloadPass::MakeTransfer(Row& row) {
  if (!row.download && row.refusal == Refusal::kNone) StageRow(row);
  http::Transfer t;
  if (!row.own) {  // no temporary file for it: nothing to fetch, it is settled in its turn
    t.done = [this](int, std::exception_ptr) { ReportReady(); };
    return t;
  }
  OwnDownload* own = row.own;
  t.url = Address(row);
  t.sink = &own->staged();
  own->staged().AskForRest(t.options);  // what an earlier run left of it
  t.finish = [own](int status) { own->Finish(status); };
  t.done = [this, own](int, std::exception_ptr error) {
    own->End(error);
    ReportReady();
  };
  return t;
}

void DownloadPass::PrepareRow(Row& row) {
  const ComparisonRow& r = *row.row;
  const std::string local_path = LocalPath(row);
  // A name this client cannot hold under exactly that name would be fetched again on
  // every run (or would address a temporary file of the run): refused, never asked for.
  if (!ClientCanHoldName(r.NAME, /*folder=*/false)) {
    row.refusal = Refusal::kName;
    Notes(row).refusal_reason = "такое имя файла недопустимо в этой системе";
    return;
  }
  // The running updater is in use: nothing but the self-replacement may replace it.
  if (local_path == settings_.self) {
    row.refusal = Refusal::kInUse;
    Notes(row).refusal_reason = "это файл самого работающего обновления, его заменяет только самообновление";
    return;
  }
  // A way through a link or junction of the folder is never written through.
  try {
    settings_.disk->Inspect(FromWireName(r.NAME));
  } catch (const platform::PathRefused&) {
    row.refusal = Refusal::kInUse;
    Notes(row).refusal_reason = "путь проходит через символическую ссылку или точку соединения";
    return;
  }
  if (settings_.leftovers) {
    if (std::optional<StagedBody> body = settings_.leftovers->Take(r.MD5, r.SIZE)) {
      row.download = std::make_unique<BodyAtHand>(std::move(*body), r.SIZE);
      return;
    }
  }
  if (settings_.head_start) row.download = settings_.head_start->Claim(r.NAME, r.MD5, r.SIZE);
  if (row.download) return;  // fetched, or being fetched, while the run waited
  // A part an earlier run kept is taken now (the rest goes before the space is counted);
  // the other rows get their temporary files when their transfers are made.
  if (settings_.leftovers && !r.MD5.empty() && r.SIZE > 0)
    if (std::optional<PartialBody> part = settings_.leftovers->TakePartial(r.MD5, r.SIZE)) {
      StageRow(row);
      if (row.own) row.own->staged().Adopt(std::move(*part));
    }
}

// The row's own download into a temporary file; a row that cannot have one is refused.
void DownloadPass::StageRow(Row& row) {
  const ComparisonRow& r = *row.row;
  try {
    // In the folder's root: the target's folder may not exist before the switch. The body
    // may be exactly as long as the manifest says.
    StagedFetch fetch{Address(row), LocalPath(row), r.SIZE, r.MD5, settings_.disk, FileSizeLimit(r.SIZE), 0,
                      flush_together_, /*staged_at_root=*/true};
    fetch.resumable = !r.MD5.empty() && r.SIZE > 0;
    auto own = std::make_unique<OwnDownload>(std::make_unique<StagedFile>(std::move(fetch)));
    row.own = own.get();
    row.download = std::move(own);
  } catch (const std::exception& e) {
    row.refusal = Refusal::kStaging;
    Notes(row).refusal_reason = LowerFirstLetter(e.what());
    Notes(row).refusal_detail = ErrorDetail(e);
  }
}

// The changed large files whose old copy is at hand and whose block index the server has are
// built from that copy on the delta thread; the others keep their transfers. Each says in the
// log which way it came.
void DownloadPass::StartDeltas() {
  std::vector<Row*> candidates;
  std::vector<BlockIndexRequest> requests;
  for (Row& row : rows_) {
    if (row.refusal != Refusal::kNone || row.row->MD5.empty()) continue;
    if (row.download && !row.own) continue;  // at hand already
    // A part kept from an earlier run is continued instead.
    if (row.own && row.own->staged().Held() > 0) continue;
    if (!WorthBlockIndex(row.row->SIZE, LocalPath(row))) continue;
    if (!row.download) StageRow(row);
    if (!row.own) continue;
    candidates.push_back(&row);
    requests.push_back({BlockIndexAddress(settings_.base, settings_.version, row.row->NAME),
                        BlockIndexReleasePath(settings_.version, row.row->NAME), row.row->SIZE});
  }
  if (candidates.empty()) return;
  std::vector<BlockIndexAnswer> answers =
      FetchBlockIndexes(requests, settings_.public_key, [this] { reporter_.KeepAlive(); });
  std::vector<DeltaDownload*> deltas;
  for (size_t i = 0; i < candidates.size(); ++i) {
    Row& row = *candidates[i];
    if (!answers[i].received) {
      Notes(row).delta_line = WholeFileLine(LocalPath(row), DeltaResult{false, answers[i].why, answers[i].detail});
      continue;
    }
    // The digest cache's checkpoints of the old copy, for the state it is in now.
    OldCopyDigest old;
    old.facts = platform::FileFactsOf(LocalPath(row));
    if (old.facts)
      old.points = DigestCache::CheckpointsOf(settings_.folder, FromWireName(row.row->NAME), *old.facts);
    auto delta = std::make_unique<DeltaDownload>(
        std::unique_ptr<OwnDownload>(static_cast<OwnDownload*>(row.download.release())), std::move(answers[i].bytes),
        LocalPath(row), std::move(old));
    row.delta = delta.get();
    deltas.push_back(row.delta);
    row.download = std::move(delta);
  }
  if (!deltas.empty()) delta_ = std::make_unique<DeltaWorker>(std::move(deltas));
}

// A file built from blocks (ended) is settled as it is; one that could not be is fetched
// whole now, by its own download again.
void DownloadPass::SettleDelta(Row& row) {
  if (!row.delta) {
    if (row.notes && !row.notes->delta_line.empty())
      reporter_.Note(std::exchange(row.notes->delta_line, {}));  // no index
    return;
  }
  DeltaDownload* delta = std::exchange(row.delta, nullptr);
  if (delta->Built()) {
    Notes(row).delta_line = BuiltFromOldLine(LocalPath(row), delta->Result());
    return;
  }
  if (delta->Error()) return;  // the disk: that fails the file as it is
  reporter_.Note(WholeFileLine(LocalPath(row), delta->Result()));
  spent_before_ += delta->NetworkReceived();
  std::unique_ptr<OwnDownload> own = delta->GiveBack();
  row.own = own.get();
  row.download = std::move(own);
  TransferAgain(row);
}

// False when the bodies still to come would not fit on the disk.
bool DownloadPass::CheckSpace() {
  int64_t needed = 0;
  for (const Row& row : rows_) {
    if (row.refusal != Refusal::kNone || (row.download && row.download->Ended())) continue;
    const int64_t size = row.row->SIZE;
    if (size > 0) needed += size - std::min(size, row.download ? row.download->Received() : 0);
  }
  const int64_t free = platform::FreeDiskSpace(settings_.folder);
  if (free < 0 || needed <= free) return true;
  result_.no_space = std::make_pair(needed, free);
  return false;
}

void DownloadPass::Transfer() {
  ReportReady();
  http::ParallelGet parallel;
  if (settings_.head_start) parallel.UseClients(settings_.head_start->Clients());  // open already
  parallel.Run(
      to_transfer_.size(), [this](size_t k) { return MakeTransfer(rows_[to_transfer_[k]]); }, [this] { Tick(); });
  ReportReady();
  while ((settings_.head_start || delta_) && next_ < rows_.size()) {  // only the head start's are left
    if (settings_.head_start)
      settings_.head_start->WaitForChange(100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // or those built from blocks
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
    if (row.refusal == Refusal::kNone && (!row.download || !row.download->Ended())) break;
    reporter_.KeepAlive();
    SettleDelta(row);
    TryAgainIfCut(row);
    row.verified = Settle(row);
    if (row.verified && row.notes && !row.notes->delta_line.empty()) reporter_.Note(row.notes->delta_line);
    result_.arrived += row.verified;
    if (row.verified && row.own && row.own->staged().Resumed() > 0) {
      const int64_t held = row.own->staged().Resumed();
      reporter_.Note("Файл " + LocalPath(row) + " докачан: " + std::to_string(held) + " байт получено ранее, " +
                     std::to_string(row.own->staged().Received() - held) + " байт загружено сейчас");
    }
    settled_network_ += NetworkBytes(row);
    if (row.verified) {
      // Only the body is kept for the switch: the transfer's state goes.
      row.body = row.download->HandOver();
      row.download.reset();
      row.own = nullptr;
      row.notes.reset();
    }
    if (!row.verified && local_.Locate(row.row->NAME))
      reporter_.Log("Оставлена прежняя версия файла: " + LocalPath(row));
    reporter_.SetBarPosition(RunBar::kTotal, ++result_.settled);
  }
  ShowProgress(next_ == rows_.size());
}

void DownloadPass::ShowProgress(bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - last_progress_ < std::chrono::milliseconds(50)) return;
  last_progress_ = at;
  reporter_.Progress(Totals());
}

// True when the verified body is on the disk.
bool DownloadPass::Settle(Row& row) {
  switch (row.refusal) {
    case Refusal::kName:
      LogNotFetched(row, row.notes->refusal_reason);
      ++result_.refused;
      return false;
    case Refusal::kInUse:
      reporter_.Log("Не удалось заменить файл: " + LocalPath(row) + ": " + row.notes->refusal_reason);
      ++result_.refused;
      return false;
    case Refusal::kStaging:
      reporter_.LogWithDetail("Не удалось заменить файл: " + LocalPath(row) + ": " + row.notes->refusal_reason,
                              row.notes->refusal_detail);
      Failed(row, row.notes->refusal_reason);
      return false;
    case Refusal::kNone:
      break;
  }
  try {
    return SettleEnded(row);
  } catch (const BodyTooLarge&) {
    LogNotFetched(row, "файл длиннее размера из списка");
    Failed(row, "файл длиннее размера из списка");
  } catch (const http::HttpError& e) {
    reporter_.ConnectionErrorWithDetail(e.what(), e.detail());
    LogNotFetched(row, TransferReason(e), e.detail());
    Failed(row, e.what());
    if (IsTransportFailure(e)) EndPass(TransferReason(e) + " (" + Address(row) + ")");
  } catch (const RunCancelled&) {
    throw;
  } catch (const std::exception& e) {
    reporter_.LogWithDetail("Не удалось заменить файл: " + LocalPath(row) + ": " + LowerFirstLetter(e.what()),
                            ErrorDetail(e));
    Failed(row, e.what());
  }
  return false;
}

bool DownloadPass::SettleEnded(Row& row) {
  if (const std::exception_ptr error = row.download->Error()) std::rethrow_exception(error);
  if (row.download->Verified()) return true;
  if (row.download->WorthAnotherTry()) return FetchAgain(row);
  LogNotFetched(row, row.download->FailureReason());
  Failed(row, row.download->FailureReason());
  return false;
}

// A transfer of the pass's own that was cut on its way is made again, a few times, with a
// pause before each, continuing the body where it was cut (or from its beginning when the
// server gave no validator to continue it by); a server that sends another part than the
// one asked for gets asked for the whole file at once. Whatever the last transfer gives is
// settled as usual.
void DownloadPass::TryAgainIfCut(Row& row) {
  if (!row.own || row.refusal != Refusal::kNone) return;
  size_t retries = 0;
  bool whole_asked = false;
  while (const std::exception_ptr error = row.own->Error()) {
    try {
      std::rethrow_exception(error);
    } catch (const http::HttpError& e) {
      StagedFile& staged = row.own->staged();
      if (e.kind() == http::HttpErrorKind::kBadRange && !whole_asked) {
        whole_asked = true;
        reporter_.LogWithDetail("Сервер прислал не ту часть файла " + LocalPath(row) +
                                    ", что была запрошена: файл загружается целиком",
                                e.detail());
        staged.StartOver();
        TransferAgain(row);
        continue;
      }
      if (!IsTransportFailure(e) || retries == std::size(kCutRetryDelaysMs)) return;
      const int delay = kCutRetryDelaysMs[retries++];
      const int64_t held = staged.Held();
      reporter_.Note("Соединение прервано при загрузке файла " + LocalPath(row) + " (получено " +
                     std::to_string(staged.Received()) + " байт из " + std::to_string(row.row->SIZE) +
                     "): повторная попытка через " + Seconds(delay) +
                     (held > 0 ? ", с байта " + std::to_string(held) : ", с начала файла") + " (" +
                     TransferReason(e) + (e.detail().empty() ? "" : "; " + e.detail()) + ")");
      Wait(delay);
      TransferAgain(row);
    } catch (...) {
      return;  // not the transport's: settled as it is
    }
  }
}

// The row's transfer once more, on this thread, into the same staged file, over a new
// connection.
void DownloadPass::TransferAgain(Row& row) {
  OwnDownload& own = *row.own;
  StagedFile& staged = own.staged();
  // A client of its own: no connection of the cut transfer's time is trusted again.
  const std::unique_ptr<http::HttpClient> client = http::CreateHttpClient();
  http::RequestOptions options;
  options.revalidate = staged.fetch().revalidate;
  staged.AskForRest(options);
  own.Again();
  reporter_.SetBarMax(RunBar::kFile, row.row->SIZE);
  shown_on_file_bar_ = next_;
  auto last_pump = std::chrono::steady_clock::now();
  const auto progress = [&](int64_t, int64_t) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pump < std::chrono::milliseconds(50)) return;
    last_pump = now;
    reporter_.SetBarPosition(RunBar::kFile, staged.Received());
    ShowProgress();
    reporter_.KeepAlive();
  };
  try {
    const int status = client->Get(Address(row), staged, progress, options);
    own.Finish(status);
    own.End(nullptr);
  } catch (const RunCancelled&) {
    throw;
  } catch (...) {
    own.End(std::current_exception());
  }
}

// Pauses the pass with the window alive (and the user free to close it).
void DownloadPass::Wait(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    ShowProgress();
    reporter_.KeepAlive();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The first transfer failed in a way another may not (the head start's, for a reason it
// does not keep; a broken or missing copy a cache may hold): the run asks once more, past the
// caches, reporting as usual.
bool DownloadPass::FetchAgain(Row& row) {
  const ComparisonRow& r = *row.row;
  if (std::optional<PartialBody> part = row.download->TakePart()) {
    // The head start's transfer was cut: the pass goes on from there, as with its own.
    StagedFetch fetch{Address(row), LocalPath(row), r.SIZE, r.MD5, settings_.disk, FileSizeLimit(r.SIZE), 0,
                      flush_together_, /*staged_at_root=*/true, /*revalidate=*/true};
    fetch.resumable = true;
    auto staged = std::make_unique<StagedFile>(std::move(fetch));
    staged->Adopt(std::move(*part));
    auto own = std::make_unique<OwnDownload>(std::move(staged));
    row.own = own.get();
    spent_before_ += row.download->NetworkReceived();  // the new download counts its own
    row.download = std::move(own);
    TransferAgain(row);
    TryAgainIfCut(row);
    return SettleEnded(row);
  }
  StagedBody body;
  const DownloadReport again = DownloadOneFile(
      reporter_, settings_.http,
      StagedFetch{Address(row), LocalPath(row), r.SIZE, r.MD5, settings_.disk, FileSizeLimit(r.SIZE), 0,
                  flush_together_, /*staged_at_root=*/true, /*revalidate=*/true},
      settings_.self, &body);
  if (again.outcome == DownloadOutcome::kDone) {
    spent_before_ += row.download->NetworkReceived();
    row.download = std::make_unique<BodyAtHand>(std::move(body), r.SIZE, /*fetched=*/true);
    return true;
  }
  const std::string why = again.status == 0 ? again.error : OutcomeReason(again.fetch, again.status);
  LogNotFetched(row, again.status == 0 ? (again.reason.empty() ? LowerFirstLetter(again.error) : again.reason) : why,
                again.detail);
  Failed(row, why);
  if (again.outcome == DownloadOutcome::kTransportFailed) EndPass(again.reason + " (" + Address(row) + ")");
  return false;
}

void DownloadPass::LogNotFetched(const Row& row, const std::string& reason, const std::string& detail) {
  reporter_.LogWithDetail("Не удалось загрузить файл: " + LocalPath(row) + " " + Address(row) +
                              (reason.empty() ? "" : ": " + reason),
                          detail);
}

void DownloadPass::Failed(const Row& row, const std::string& reason) {
  if (result_.failed++ == 0) result_.first_failure = row.row->NAME + " (" + reason + ")";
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
  ShowProgress();
  reporter_.KeepAlive();
  if (settings_.head_start || delta_) ReportReady();  // their downloads end without a call here
}

int64_t DownloadPass::NetworkBytes(const Row& row) {
  const int64_t listed = std::max<int64_t>(row.row->SIZE, 0);
  if (row.refusal != Refusal::kNone) return 0;  // never asked for
  return row.download ? std::clamp<int64_t>(row.download->NetworkBytes(listed), 0, listed) : listed;
}

RunProgress DownloadPass::Totals() const {
  const int64_t settled = settled_network_ + spent_before_;
  RunProgress totals{result_.settled, to_fetch_, settled, settled, {}};
  for (size_t i = next_; i < rows_.size(); ++i) {
    const int64_t bytes = NetworkBytes(rows_[i]);
    totals.bytes += bytes;
    if (rows_[i].download) totals.bytes_done += std::clamp<int64_t>(rows_[i].download->NetworkReceived(), 0, bytes);
  }
  if (next_ < rows_.size()) totals.file = rows_[next_].row->NAME;
  return totals;
}

void DownloadPass::EndPass(const std::string& error) {
  result_.transport_failure = error;
  throw Ended{};
}

}  // namespace norv

#include "client/staged_download.h"

#include <atomic>
#include <vector>

#include "client/download_limits.h"
#include "client/download_sink.h"
#include "common/paths.h"
#include "common/manifest_names.h"
#include "base/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

// Large bodies are written and digested on a second thread while more arrives.
constexpr int64_t kOverlapFrom = int64_t{8} << 20;
// A body at least this long gets its record as soon as it starts, so that a killed run leaves
// it to be continued; a shorter one only when it is cut.
constexpr int64_t kRecordFrom = int64_t{1} << 20;
// A resumable body is made durable, and its record says so, after each this many bytes: a
// run killed in the middle of a large file leaves most of it to be continued.
constexpr int64_t kCheckpointStep = int64_t{32} << 20;

// Creates a temporary file of a name that is not taken yet in the folder `dir` (relative
// to `folder`'s root, ending in the separator, or empty). A name that exists (a leftover, a
// link planted there) is never opened: creation is exclusive.
std::string CreateStagingFile(platform::ContainedFolder& folder, const std::string& dir,
                              std::unique_ptr<platform::OutputFile>& file) {
  static std::atomic<unsigned> counter{0};
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    const std::string path = dir + StagingFileName(++counter);
    try {
      file = folder.CreateNewFile(path);
      return path;
    } catch (const platform::PathRefused&) {
      throw;
    } catch (const platform::SystemError&) {
      if (attempt == kAttempts || (!dir.empty() && !folder.Inspect(dir.substr(0, dir.size() - 1)).is_dir))
        throw;
    }
  }
}

// Programs stay runnable after an update.
bool LooksLikeProgram(const std::string& head) {
  return head.rfind("\x7F" "ELF", 0) == 0 || head.rfind("#!", 0) == 0;
}

constexpr char kRecordHeader[] = "UpdateNorv partial download 1";

}  // namespace

std::string PartialRecordText(const PartialBody& partial) {
  return std::string(kRecordHeader) + "\naddress=" + partial.address + "\nmd5=" + partial.md5 +
         "\nsize=" + std::to_string(partial.size) + "\netag=" + partial.validators.etag +
         "\nlast_modified=" + partial.validators.last_modified +
         "\nlength=" + std::to_string(partial.length) + "\n";
}

std::optional<PartialBody> ReadPartialRecord(const std::string& record) {
  std::string text;
  try {
    text = platform::ReadWholeFile(record, 64 << 10);
  } catch (const platform::SystemError&) {
    return std::nullopt;
  }
  PartialBody partial;
  bool header = false, size = false, length = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // cut while written
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!header) {
      if (line != kRecordHeader) return std::nullopt;
      header = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "address") partial.address = value;
    else if (key == "md5") partial.md5 = value;
    else if (key == "etag") partial.validators.etag = value;
    else if (key == "last_modified") partial.validators.last_modified = value;
    else if (key == "size") size = ParseManifestSize(value, partial.size);
    else if (key == "length") length = ParseManifestSize(value, partial.length);
  }
  if (!header || !size || !length || partial.address.empty() || partial.md5.empty() || partial.length < 0)
    return std::nullopt;
  return partial;
}

bool FileLooksLikeProgram(const std::string& path) {
  try {
    platform::InputFile in(path);
    char head[4];
    const size_t n = in.Read(head, sizeof head);
    return LooksLikeProgram(std::string(head, n));
  } catch (const platform::SystemError&) {
    return false;
  }
}

StagedFile::StagedFile(StagedFetch fetch) : fetch_(std::move(fetch)) {
  folder_ = fetch_.folder;
  target_ = fetch_.destination;
  if (!folder_) {
    std::string root = norv::ExtractFilePath(fetch_.destination);
    if (root.empty()) root = std::string(".") + platform::PathDelim();  // the current directory
    own_folder_ = std::make_unique<platform::ContainedFolder>(root);
    folder_ = own_folder_.get();
    target_ = norv::ExtractFileName(fetch_.destination);
  } else if (target_.compare(0, folder_->Root().size(), folder_->Root()) == 0) {
    target_.erase(0, folder_->Root().size());
  } else {
    throw platform::PathRefused("Вне папки программы: " + fetch_.destination);
  }
}

StagedFile::~StagedFile() {
  if (verified_) {
    if (!keep_) Discard();
    return;
  }
  // A transfer abandoned part-way (the pass ended, the run was stopped) is one cut too.
  Cut();
  if (!fetch_.resumable) DropPartial();
}

void StagedFile::Open() {
  staging_path_ =
      CreateStagingFile(*folder_, fetch_.staged_at_root ? "" : norv::ExtractFilePath(target_), file_);
  OpenSink(0);
}

void StagedFile::OpenSink(int64_t already) {
  const bool large = fetch_.expected_size >= kOverlapFrom;
  const bool overlapped = large || fetch_.expected_size < 0;
  // A large body is flushed before the switch anyway: past the cache it costs no memory
  // and leaves the flush nothing to do.
  if (large) file_->BypassCache();
  sink_ = std::make_unique<DigestingFileSink>(
      *file_, overlapped, digest_apart_ ? DigestingFileSink::Digest::kOwnThread : DigestingFileSink::Digest::kWithWriting,
      /*large_writes=*/large);
  if (digest_from_ && already == 0) sink_->DigestFrom(*digest_from_);
  bounded_ = std::make_unique<BoundedSink>(*sink_, fetch_.size_limit, already);
}

void StagedFile::Prepare() {
  if (!file_) Open();
}

void StagedFile::Adopt(PartialBody partial) {
  DropPartial();
  received_.store(partial.length, std::memory_order_relaxed);  // the file bar starts there
  partial_ = std::move(partial);
}

void StagedFile::AskForRest(http::RequestOptions& options) {
  options.range_first = options.range_last = -1;
  options.if_range.clear();
  offered_ = 0;
  if (!partial_) return;
  const PartialBody& p = *partial_;
  // A weak ETag may not be sent as If-Range: Last-Modified stands in for it then.
  const std::string& etag = p.validators.etag;
  const std::string& validator =
      !etag.empty() && etag.rfind("W/", 0) != 0 ? etag : p.validators.last_modified;
  if (!fetch_.resumable || validator.empty() || p.address != fetch_.address ||
      !EqualsIgnoringAsciiCase(p.md5, fetch_.expected_md5) || p.size != fetch_.expected_size ||
      p.length <= 0 || p.length >= fetch_.expected_size) {
    DropPartial();  // the whole body is asked for
    received_.store(0, std::memory_order_relaxed);
    return;
  }
  options.range_first = p.length;
  options.if_range = validator;
  offered_ = p.length;
}

// The part on the disk becomes this transfer's file again: cut to the bytes the record
// trusts, digested (the whole file's MD5 is checked in the end), and written on from there.
void StagedFile::ResumeFile() {
  const PartialBody p = *partial_;
  Discard();  // an empty file made ahead (Prepare)
  const std::string full = folder_->FullPath(p.path);
  if (platform::FileSize(full) < p.length)
    throw platform::SystemError("Не удалось продолжить загрузку в файл " + full + ": он короче записанного");
  file_ = folder_->ReopenFile(p.path, p.length);
  staging_path_ = p.path;
  partial_.reset();
  recorded_ = true;
  validators_ = p.validators;
  OpenSink(p.length);
  platform::InputFile in(full);
  std::vector<char> buffer(size_t{1} << 20);
  for (int64_t left = p.length; left > 0;) {
    const size_t n = in.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n == 0) throw platform::SystemError("Не удалось продолжить загрузку в файл " + full + ": он короче записанного");
    sink_->Prefix(buffer.data(), n);
    left -= static_cast<int64_t>(n);
  }
  Checkpoints(p.length);
  received_.store(p.length, std::memory_order_relaxed);
  resumed_.store(p.length, std::memory_order_relaxed);
}

void StagedFile::Start(const http::ResponseStart& start) {
  started_ = dropping_ = false;
  if (start.status == 206 && offered_ > 0 && partial_ && start.range.first == offered_) {
    ResumeFile();
    started_ = continuable_ = true;
    return;
  }
  if (start.status != 200) {
    dropping_ = true;  // an error page, or a part not asked for: nothing of the file
    return;
  }
  DropPartial();  // the whole body comes anew
  received_.store(0, std::memory_order_relaxed);
  resumed_.store(0, std::memory_order_relaxed);
  if (!file_) Open();
  validators_ = start.validators;
  started_ = true;
  continuable_ = fetch_.resumable && (!validators_.etag.empty() || !validators_.last_modified.empty());
  // Written before the first body byte: a run killed meanwhile leaves a part that the record
  // names (with nothing trusted yet), never one that could pass for a verified body. A small
  // body is not worth the record's file (a cut still keeps its part, with the record then).
  if (continuable_ && (fetch_.expected_size < 0 || fetch_.expected_size >= kRecordFrom)) {
    try {
      WriteRecord(0);
      Checkpoints(0);
    } catch (const platform::SystemError&) {
      recorded_ = false;  // then this transfer cannot be continued: nothing more
    }
  }
}

// On the thread that writes the body; the record is rewritten nowhere else meanwhile (Cut
// and Finish wait for that thread first).
void StagedFile::Checkpoints(int64_t already) {
  sink_->SetCheckpoint(kCheckpointStep, [this, already](int64_t written) {
    try {
      file_->Sync();
      WriteRecord(already + written);
    } catch (...) {
      // The record keeps the last length it could say; a missing one only costs the part.
    }
  });
}

void StagedFile::Write(const char* data, size_t size) {
  if (dropping_) return;
  WriteBuilt(data, size);
  transferred_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

void StagedFile::WriteBuilt(const char* data, size_t size) {
  if (dropping_) return;
  if (!file_) Open();
  bounded_->Write(data, size);
  received_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

void StagedFile::WriteRecord(int64_t length) {
  const std::string record = PartialRecordName(staging_path_);
  PartialBody partial{staging_path_, fetch_.address, fetch_.expected_md5, fetch_.expected_size, validators_, length};
  folder_->RemoveFile(record);
  recorded_ = false;
  const std::unique_ptr<platform::OutputFile> out = folder_->CreateNewFile(record);
  const std::string text = PartialRecordText(partial);
  out->Write(text.data(), text.size());
  if (length > 0) out->Sync();
  out->Close();
  recorded_ = true;
}

bool StagedFile::Cut() noexcept {
  if (verified_) return false;
  if (!fetch_.resumable || !started_ || !continuable_ || !file_ || !sink_) {
    Discard();
    return false;
  }
  try {
    bounded_.reset();
    sink_->Finish();  // what was queued goes to the file
    sink_.reset();
    file_->Sync();  // only bytes on the disk count
    file_->Close();
    file_.reset();
    const int64_t length = Received();
    WriteRecord(length);
    partial_ = PartialBody{staging_path_, fetch_.address, fetch_.expected_md5, fetch_.expected_size,
                           validators_, length};
    staging_path_.clear();
    started_ = recorded_ = continuable_ = false;
    offered_ = 0;
    return true;
  } catch (...) {
    Discard();
    return false;
  }
}

void StagedFile::DropPartial() noexcept {
  if (!partial_) return;
  try {
    // The record first: a part without one is never taken for a part of anything.
    folder_->RemoveFile(PartialRecordName(partial_->path));
    folder_->RemoveFile(partial_->path);
  } catch (...) {
  }
  partial_.reset();
}

FetchOutcome StagedFile::Finish(int status) {
  // Closes the file (and stops its sink) before the temporary name goes, which Windows needs.
  struct DiscardUnlessVerified {
    StagedFile& staged;
    ~DiscardUnlessVerified() {
      if (staged.verified_) return;
      staged.Discard();
      staged.DropPartial();
    }
  } guard{*this};
  const bool whole = status == 200 && !dropping_;
  const bool rest = status == 206 && started_ && Resumed() > 0;
  if (!whole && !rest) return FetchOutcome::kBadStatus;
  if (!file_) Open();  // an empty body
  const std::string digest = sink_->Finish();
  if (fetch_.expected_size >= 0 && Received() != fetch_.expected_size) return FetchOutcome::kWrongSize;
  if (!fetch_.expected_md5.empty() && digest != AsciiToUpper(fetch_.expected_md5))
    return FetchOutcome::kWrongDigest;
  program_ = LooksLikeProgram(sink_->Head());
  bounded_.reset();
  sink_.reset();
  // On disk before the rename puts it in place: a crash leaves the old file or the new one.
  if (!fetch_.flushed_by_caller)
    file_->Sync();
  else
    file_->StartWriteback();  // on its way to the disk already when the batch flush comes
  file_->Close();
  file_.reset();
  // A verified body is no part any more.
  if (recorded_) folder_->RemoveFile(PartialRecordName(staging_path_));
  recorded_ = false;
  verified_ = true;
  return FetchOutcome::kReplaced;
}

void StagedFile::Commit() {
  if (!verified_) throw platform::SystemError("Не удалось заменить файл " + fetch_.destination);
  // A replaced file keeps its mode; a new program becomes runnable.
  folder_->ReplaceWith(staging_path_, target_, program_);
  staging_path_.clear();
  verified_ = false;
}

StagedBody StagedFile::HandOver() {
  if (!verified_) throw platform::SystemError("Не удалось заменить файл " + fetch_.destination);
  StagedBody body{staging_path_, program_};
  staging_path_.clear();
  verified_ = false;
  return body;
}

void StagedFile::Discard() noexcept {
  bounded_.reset();
  sink_.reset();
  file_.reset();
  verified_ = false;
  started_ = false;
  if (!staging_path_.empty()) {
    try {
      if (recorded_) folder_->RemoveFile(PartialRecordName(staging_path_));
      recorded_ = false;
      folder_->RemoveFile(staging_path_);
    } catch (...) {
    }
    staging_path_.clear();
  }
}

FetchResult FetchStaged(http::HttpClient& client, const StagedFetch& fetch,
                        const http::ProgressFn& progress) {
  StagedFile staged(fetch);
  staged.Prepare();  // a file that cannot be written is found before the server is asked
  http::RequestOptions options;
  options.deadline_seconds = fetch.deadline_seconds;
  FetchResult result;
  result.status = client.Get(fetch.address, staged, progress, options);
  result.outcome = staged.Finish(result.status);
  if (result.outcome == FetchOutcome::kReplaced) staged.Commit();
  return result;
}

}  // namespace norv

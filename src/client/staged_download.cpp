#include "client/staged_download.h"

#include <atomic>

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

}  // namespace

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
  if (verified_ && keep_) return;
  Discard();
}

void StagedFile::Open() {
  staging_path_ =
      CreateStagingFile(*folder_, fetch_.staged_at_root ? "" : norv::ExtractFilePath(target_), file_);
  const bool overlapped = fetch_.expected_size < 0 || fetch_.expected_size >= kOverlapFrom;
  sink_ = std::make_unique<DigestingFileSink>(*file_, overlapped);
  bounded_ = std::make_unique<BoundedSink>(*sink_, fetch_.size_limit);
}

void StagedFile::Prepare() {
  if (!file_) Open();
}

void StagedFile::Write(const char* data, size_t size) {
  if (!file_) Open();
  bounded_->Write(data, size);
  received_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

FetchOutcome StagedFile::Finish(int status) {
  // Closes the file (and stops its sink) before the temporary name goes, which Windows needs.
  struct DiscardUnlessVerified {
    StagedFile& staged;
    ~DiscardUnlessVerified() {
      if (!staged.verified_) staged.Discard();
    }
  } guard{*this};
  if (status != 200) return FetchOutcome::kBadStatus;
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
  if (!staging_path_.empty()) {
    try {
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

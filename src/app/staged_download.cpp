#include "app/staged_download.h"

#include <atomic>

#include "app/download_limits.h"
#include "app/download_sink.h"
#include "app/etc_func.h"
#include "app/manifest_names.h"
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

std::vector<std::string> RemoveStagingLeftovers(const std::string& folder) {
  std::vector<std::string> entries, removed;
  FindFilesRecursive(folder, "", entries);
  const char sep = platform::PathDelim();
  for (const std::string& path : entries) {
    if (path.empty() || path.back() == sep) continue;
    if (IsStagingFileName(norv::ExtractFileName(path)) && platform::RemoveFile(path))
      removed.push_back(path);
  }
  return removed;
}

FetchResult FetchStaged(http::HttpClient& client, const StagedFetch& fetch,
                        const http::ProgressFn& progress) {
  std::unique_ptr<platform::ContainedFolder> own_folder;
  platform::ContainedFolder* folder = fetch.folder;
  std::string target = fetch.destination;
  if (!folder) {
    std::string root = norv::ExtractFilePath(fetch.destination);
    if (root.empty()) root = std::string(".") + platform::PathDelim();  // the current directory
    own_folder = std::make_unique<platform::ContainedFolder>(root);
    folder = own_folder.get();
    target = norv::ExtractFileName(fetch.destination);
  } else if (target.compare(0, folder->Root().size(), folder->Root()) == 0) {
    target.erase(0, folder->Root().size());
  } else {
    throw platform::PathRefused("Вне папки программы: " + fetch.destination);
  }

  // Declared first, so that it acts last: the file is closed (and its sink stopped) before
  // the temporary name is removed, which Windows needs.
  struct Cleanup {
    platform::ContainedFolder& folder;
    std::string path;
    ~Cleanup() {
      try {
        if (!path.empty()) folder.RemoveFile(path);
      } catch (const platform::SystemError&) {
      }
    }
  } staging{*folder, {}};
  std::unique_ptr<platform::OutputFile> file;
  staging.path = CreateStagingFile(*folder, norv::ExtractFilePath(target), file);

  FetchResult result;
  std::string digest;
  bool program = false;
  {
    const bool overlapped = fetch.expected_size < 0 || fetch.expected_size >= kOverlapFrom;
    norv::DigestingFileSink sink(*file, overlapped);
    BoundedSink bounded(sink, fetch.size_limit);
    http::RequestOptions options;
    options.deadline_seconds = fetch.deadline_seconds;
    result.status = client.Get(fetch.address, bounded, progress, options);
    digest = sink.Finish();
    if (result.status != 200) return result;
    if (!fetch.expected_md5.empty() && digest != AsciiToUpper(fetch.expected_md5)) {
      result.outcome = FetchOutcome::kWrongDigest;
      return result;
    }
    program = LooksLikeProgram(sink.Head());
  }
  file->Sync();
  file->Close();
  // A replaced file keeps its mode; a new program becomes runnable.
  folder->ReplaceWith(staging.path, target, program);
  staging.path.clear();
  result.outcome = FetchOutcome::kReplaced;
  return result;
}

}  // namespace norv

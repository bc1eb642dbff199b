#include "publisher/manifest_generation.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "base/system_files.h"
#include "common/digest_cache.h"
#include "common/etc_func.h"
#include "common/manifest_names.h"
#include "common/parallel_hash.h"
#include "platform/fs.h"
#include "xml/xml_document.h"

namespace norv {

using platform::PathDelim;

namespace {

// One manifest run: the folder listed, split into what the manifest describes, hashed, and
// written.
class ManifestRun {
 public:
  ManifestRun(const PublisherContext& context, const GenXmlOptions& options)
      : context_(context), options_(options), folder_(context.folder) {}

  std::vector<TFilesHashes> Run() {
    Listing listing;
    FindFilesRecursive(folder_, "*.*", listing, context_.idle);
    // The update's own files (a lock, a journal, downloads) are no files of the folder.
    listing.KeepOnly([&](size_t i) { return !IsRunFileName(ExtractFileName(std::string(listing.Path(i)))); });
    generated_ = std::chrono::system_clock::now();
    num_entries_ = static_cast<int64_t>(listing.size());
    Split(listing);
    Hash();
    if (options_.take) {
      HandOver();
      return {};
    }
    return Write();
  }

 private:
  std::string Relative(const std::string& entry) const { return entry.substr(folder_.size()); }
  // Exclusions are tested against the full path with "\" between levels, so one
  // updconf.ini serves Windows and POSIX installations alike.
  bool Excluded(const std::string& entry) const {
    return context_.excluded && context_.excluded(ToWireName(entry));
  }
  bool Fits(const std::string& entry) const {
    if (NameFitsManifest(Relative(entry))) return true;
    ReportLeftOutOfManifest(entry, LeftOutReason::kName);
    return false;
  }

  // The listing split into what the manifest describes, so that it is held once: the files
  // stay where the listing put them.
  void Split(Listing& listing) {
    listing.KeepOnly([&](size_t i) {
      const std::string full = folder_ + std::string(listing.Path(i));
      if (full.back() == PathDelim()) {
        if (!Excluded(full)) dirs_.push_back(full);
        return false;
      }
      return !Excluded(full) && Fits(full);
    });
    files_ = std::move(listing);
  }

  void Hash() {
    std::optional<DigestCache> cache;
    if (options_.use_digest_cache) cache.emplace(folder_);
    HashOptions hashing;
    hashing.idle = context_.idle;
    hashing.progress = options_.progress;
    hashing.root = folder_;
    hashing.facts_of_open = cache.has_value();
    // For the client's builds of changed large files from their old copies.
    std::mutex points_mutex;
    std::vector<std::pair<size_t, std::vector<TMD5Checkpoint>>> points;
    if (cache) {
      hashing.checkpoints = [&](size_t i, std::vector<TMD5Checkpoint> file_points) {
        const std::lock_guard<std::mutex> lock(points_mutex);
        points.emplace_back(i, std::move(file_points));
      };
    }
    if (cache) {
      hashing.known = [&](size_t i, const platform::FileFacts& facts) {
        return cache->Find(files_.Path(i), facts);
      };
    }
    hashed_ = HashFilesInParallel(files_, hashing);
    if (!cache) return;
    for (size_t i = 0; i < files_.size(); ++i) {
      // A digest the cache gave is kept by the cache itself.
      if (hashed_[i].facts && !hashed_[i].reused)
        cache->Record(files_.Path(i), *hashed_[i].facts, hashed_[i].digest());
    }
    for (auto& [i, file_points] : points)
      if (hashed_[i].facts) cache->RecordCheckpoints(files_.Path(i), *hashed_[i].facts, std::move(file_points));
    cache->Save();
  }

  std::vector<TFilesHashes> Write() {
    xml::XmlWriter out(options_.output.empty() ? std::string(kManifestFileName) : options_.output);
    out.Open("UPDATE");
    out.Open("ZGLV");
    out.Leaf("UPD_EXE_VERSION", GetFileVersion(context_.exe));
    out.Leaf("NUM_FILES", std::to_string(num_entries_));
    out.Leaf("DATE_GEN", xml::FormatDateTime(generated_));
    out.Close();
    std::vector<TFilesHashes> listed = WriteFiles(out);
    out.Open("DIRS");
    for (const std::string& entry : dirs_) {
      const std::string rel = Relative(entry);
      if (!rel.empty() && Fits(entry)) out.Leaf("DIR", ToWireName(rel));
    }
    out.Close();
    out.Close();
    out.Finish();
    return listed;
  }

  // What the manifest would list, file by file, each size from the open that was hashed.
  // The listing goes as the files are handed over: the two are not held whole at once.
  void HandOver() {
    for (size_t i = 0; !files_.empty(); ++i) {
      options_.take(ToWireName(std::string(files_.Path(0))), hashed_[i].digest(), hashed_[i].size);
      files_.PopFront();
    }
  }

  std::vector<TFilesHashes> WriteFiles(xml::XmlWriter& out) const {
    // SIZE names the file relative to the current directory: normally the program folder,
    // whose open for the digest told the size already.
    std::string here = platform::CurrentDirectory();
    if (here.empty() || here.back() != PathDelim()) here += PathDelim();
    const bool sizes_from_digest = here == folder_;
    out.Open("FILELIST");
    std::vector<TFilesHashes> listed;
    listed.reserve(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
      const std::string rel(files_.Path(i));
      const int64_t size = sizes_from_digest ? hashed_[i].size : FileSizeOf(rel);
      std::string name = ToWireName(rel);
      out.Open("FILE");
      out.Leaf("NAME", name);
      const std::string digest = hashed_[i].digest();
      out.Leaf("MD5", digest);
      out.Leaf("SIZE", std::to_string(size));
      out.Close();
      listed.push_back({std::move(name), digest});
    }
    out.Close();
    return listed;
  }

  const PublisherContext& context_;
  const GenXmlOptions& options_;
  const std::string& folder_;
  std::chrono::system_clock::time_point generated_;
  int64_t num_entries_ = 0;
  Listing files_;  // paths below the folder
  std::vector<std::string> dirs_;
  std::vector<HashedFile> hashed_;
};

}  // namespace

std::vector<TFilesHashes> GenerateManifest(const PublisherContext& context, const GenXmlOptions& options) {
  return ManifestRun(context, options).Run();
}

}  // namespace norv

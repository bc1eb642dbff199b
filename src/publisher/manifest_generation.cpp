#include "publisher/manifest_generation.h"

#include <chrono>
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
    std::erase_if(listing, [](const ListedEntry& entry) { return IsRunFileName(ExtractFileName(entry.path)); });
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
    size_t kept = 0;
    for (ListedEntry& entry : listing) {
      const std::string full = folder_ + entry.path;
      if (entry.path.back() == PathDelim()) {
        if (!Excluded(full)) dirs_.push_back(full);
      } else if (!Excluded(full) && Fits(full)) {
        if (&listing[kept] != &entry) listing[kept] = std::move(entry);
        ++kept;
      }
    }
    listing.resize(kept);
    listing.shrink_to_fit();
    files_ = std::move(listing);
  }

  void Hash() {
    std::optional<DigestCache> cache;
    if (options_.use_digest_cache) cache.emplace(folder_);
    HashOptions hashing;
    hashing.idle = context_.idle;
    hashing.progress = options_.progress;
    hashing.root = folder_;
    if (cache) {
      hashing.known = [&](size_t i, const platform::FileFacts& facts) {
        return cache->Find(files_[i].path, facts);
      };
    }
    hashed_ = HashFilesInParallel(files_, hashing);
    if (!cache) return;
    for (size_t i = 0; i < files_.size(); ++i) {
      // A digest the cache gave is kept by the cache itself.
      if (hashed_[i].facts && !hashed_[i].reused)
        cache->Record(files_[i].path, *hashed_[i].facts, hashed_[i].digest());
    }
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
      options_.take(ToWireName(files_.front().path), hashed_[i].digest(), hashed_[i].size);
      files_.pop_front();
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
      const std::string& rel = files_[i].path;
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

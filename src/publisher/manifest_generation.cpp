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

std::vector<TFilesHashes> GenerateManifest(const PublisherContext& context, const GenXmlOptions& options) {
  const std::string& exe = context.exe;
  const std::string& folder = context.folder;
  std::vector<std::string> listing;
  FindFilesRecursive(folder, "*.*", listing, context.idle);
  const auto generated = std::chrono::system_clock::now();
  const int64_t num_entries = static_cast<int64_t>(listing.size());

  // Exclusions and names are tested against the full path with "\" between levels, so
  // one updconf.ini serves Windows and POSIX installations alike.
  auto excluded = [&](const std::string& entry) { return context.excluded && context.excluded(ToWireName(entry)); };
  auto relative = [&](const std::string& entry) { return entry.substr(folder.size()); };
  auto fits = [&](const std::string& entry) {
    if (NameFitsManifest(relative(entry))) return true;
    ReportLeftOutOfManifest(entry, LeftOutReason::kName);
    return false;
  };

  // The listing split into what the manifest describes, so that it is held once.
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (std::string& entry : listing) {
    if (entry.back() == PathDelim()) {
      if (!excluded(entry)) dirs.push_back(std::move(entry));
    } else if (options.skip_downloads && IsStagingFileName(ExtractFileName(entry))) {
      continue;
    } else if (!excluded(entry) && fits(entry)) {
      files.push_back(std::move(entry));
    }
  }
  std::vector<std::string>().swap(listing);

  std::optional<DigestCache> cache;
  if (options.use_digest_cache) cache.emplace(folder);
  HashOptions hashing;
  hashing.idle = context.idle;
  hashing.progress = options.progress;
  if (cache) {
    hashing.known = [&](size_t i, const platform::FileFacts& facts) {
      return cache->Find(relative(files[i]), facts);
    };
  }
  const std::vector<HashedFile> hashed = HashFilesInParallel(files, hashing);
  if (cache) {
    for (size_t i = 0; i < files.size(); ++i) {
      // A digest the cache gave is kept by the cache itself.
      if (hashed[i].facts && !hashed[i].reused)
        cache->Record(relative(files[i]), *hashed[i].facts, hashed[i].digest);
    }
    cache->Save();
  }

  // SIZE names the file relative to the current directory: normally the program folder,
  // whose open for the digest told the size already.
  std::string here = platform::CurrentDirectory();
  if (here.empty() || here.back() != PathDelim()) here += PathDelim();
  const bool sizes_from_digest = here == folder;

  xml::XmlWriter out(kManifestFileName);
  out.Open("UPDATE");
  out.Open("ZGLV");
  out.Leaf("UPD_EXE_VERSION", GetFileVersion(exe));
  out.Leaf("NUM_FILES", std::to_string(num_entries));
  out.Leaf("DATE_GEN", xml::FormatDateTime(generated));
  out.Close();

  out.Open("FILELIST");
  std::vector<TFilesHashes> listed;
  listed.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string rel = relative(files[i]);
    const int64_t size = sizes_from_digest ? hashed[i].size : FileSizeOf(rel);
    std::string name = ToWireName(rel);
    out.Open("FILE");
    out.Leaf("NAME", name);
    out.Leaf("MD5", hashed[i].digest);
    out.Leaf("SIZE", std::to_string(size));
    out.Close();
    listed.push_back({std::move(name), hashed[i].digest});
  }
  out.Close();

  out.Open("DIRS");
  for (const std::string& entry : dirs) {
    const std::string rel = relative(entry);
    if (!rel.empty() && fits(entry)) out.Leaf("DIR", ToWireName(rel));
  }
  out.Close();
  out.Close();
  out.Finish();
  return listed;
}

}  // namespace norv

#include "publisher/release_publishing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/byte_text.h"
#include "base/sentence.h"
#include "base/system_files.h"
#include "common/block_index.h"
#include "common/freshness.h"
#include "common/funcs.h"
#include "common/release_signature.h"
#include "common/version_order.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_identity.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "xml/xml_document.h"

namespace norv {
namespace {

using platform::PathDelim;

constexpr size_t kMaxVersionLength = 32;

void TellPublisher(const PublisherContext& context, const std::string& line, bool done) {
  std::FILE* stream = done ? stdout : stderr;
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
  if (context.log) context.log(line);
}

// A folder name that -mkrel gives a version: digits and dots, a digit at both ends.
bool IsVersionName(const std::string& name) {
  if (name.empty() || name.size() > kMaxVersionLength) return false;
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
  return name.find_first_not_of("0123456789.") == std::string::npos;
}

bool EndsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == PathDelim() || path.back() == '/');
}

std::string WithSeparator(std::string path) {
  if (!EndsInSeparator(path)) path += PathDelim();
  return path;
}

// CURRENT_VERSION of a descriptor; "" when there is no file, no value or no version there.
std::string DescribedVersion(const std::string& descriptor) {
  if (!platform::FileExists(descriptor)) return {};
  try {
    if (auto doc = CreateXmlDoc("", descriptor))
      if (const xml::XmlNode* node = doc->Root()->NodeByName("CURRENT_VERSION"))
        return IsVersionName(node->Value()) ? node->Value() : std::string();
  } catch (const std::exception&) {
    // An unreadable descriptor names nothing.
  }
  return {};
}

// As many bytes as `n`, fewer only at the end of the file.
size_t ReadFull(platform::InputFile& file, char* buffer, size_t n) {
  size_t got = 0;
  for (size_t step; got < n && (step = file.Read(buffer + got, n - got)) > 0;) got += step;
  return got;
}

// The file `target` holds exactly what `source` holds (false when it is missing).
bool SameBytes(const std::string& source, const std::string& target) {
  const int64_t size = platform::FileSize(target);
  if (size < 0 || size != platform::FileSize(source)) return false;
  platform::InputFile a(source), b(target);
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> buffer_a(new char[kChunk]), buffer_b(new char[kChunk]);
  for (;;) {
    const size_t got_a = ReadFull(a, buffer_a.get(), kChunk), got_b = ReadFull(b, buffer_b.get(), kChunk);
    if (got_a != got_b || std::memcmp(buffer_a.get(), buffer_b.get(), got_a) != 0) return false;
    if (got_a < kChunk) return true;
  }
}

std::vector<platform::DirEntry> Entries(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  if (!platform::EnumerateDirectory(folder, [&](const platform::DirEntry& e) { entries.push_back(e); }))
    platform::ThrowLastError("Не удалось прочитать папку " + folder);
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Copies files from the release root to the target, each only when the target's differs.
class Copier {
 public:
  Copier(std::string root, std::string target)
      : root_(std::move(root)),
        target_(std::move(target)),
        step_ms_(ParseSmallCount(platform::GetEnv(kPublishStepVariable).value_or("")).value_or(0)) {}

  // The version folder `version`, its manifest (and the manifest's signature) last. A folder
  // whose manifest is there already, byte for byte, is complete: the manifest is written
  // only after everything else.
  void VersionFolder(const std::string& version) {
    const std::string dir = version + PathDelim();
    const std::string manifest = dir + kManifestFileName, signature = manifest + kSignatureSuffix;
    const bool signed_folder = platform::FileExists(root_ + signature);
    if (SameBytes(root_ + manifest, target_ + manifest) &&
        (!signed_folder || SameBytes(root_ + signature, target_ + signature)))
      return;
    MakeFolder(dir);
    Tree(dir, /*top=*/true);
    // The version's block indexes, before the manifest that makes the version complete.
    const std::string blocks = version + kBlockFolderSuffix + PathDelim();
    if (platform::DirectoryExists(root_ + blocks)) {
      MakeFolder(blocks);
      Tree(blocks, /*top=*/false);
    }
    if (signed_folder) Put(signature);
    Put(manifest);
  }

  // The file `relative` (below the root) into place, unless the target holds it already.
  void Put(const std::string& relative) {
    const std::string from = root_ + relative, to = target_ + relative;
    if (SameBytes(from, to)) return;
    const std::string staged = to + kPublishingSuffix;
    platform::RemoveFile(staged);  // left by a copy that was cut
    if (!platform::CopyFileNoReplace(from, staged)) Fail("Не удалось скопировать файл " + from + " в " + staged, staged);
    if (!platform::SyncFile(staged)) Fail("Не удалось записать файл " + staged, staged);
    if (!platform::RenameReplacing(staged, to)) Fail("Не удалось переименовать " + staged + " в " + to, staged);
    ++files_;
    bytes_ += std::max<int64_t>(platform::FileSize(to), 0);
    if (step_ms_ > 0) platform::SleepMilliseconds(step_ms_);
  }

  int64_t files() const { return files_; }
  int64_t bytes() const { return bytes_; }

 private:
  // The system's reason is taken before the staged copy goes.
  [[noreturn]] static void Fail(const std::string& what, const std::string& staged) {
    try {
      platform::ThrowLastError(what);
    } catch (...) {
      platform::RemoveFile(staged);
      throw;
    }
  }

  void MakeFolder(const std::string& relative) {
    const std::string path = target_ + relative;
    if (!platform::DirectoryExists(path) && !platform::MakeDirectory(path))
      platform::ThrowLastError("Не удалось создать папку " + path);
  }

  // Every file below `dir` but, at the top, the manifest and its signature.
  void Tree(const std::string& dir, bool top) {
    for (const platform::DirEntry& entry : Entries(root_ + dir)) {
      if (entry.is_special || entry.link_to_dir) continue;  // nothing -mkrel writes
      const std::string relative = dir + entry.name;
      if (entry.is_dir) {
        MakeFolder(relative + PathDelim());
        Tree(relative + PathDelim(), false);
      } else if (!top || (entry.name != kManifestFileName &&
                          entry.name != std::string(kManifestFileName) + kSignatureSuffix)) {
        Put(relative);
      }
    }
  }

  std::string root_, target_;
  int step_ms_ = 0;
  int64_t files_ = 0, bytes_ = 0;
};

// Removes `path` and everything below it; a link is removed itself, never followed.
void RemoveTree(const std::string& path) {
  const std::string folder = WithSeparator(path);
  for (const platform::DirEntry& entry : Entries(folder)) {
    const std::string inner = folder + entry.name;
    if (entry.is_dir) {
      RemoveTree(inner);
    } else if (!platform::RemoveFile(inner) && !(entry.is_link && platform::RemoveEmptyDirectory(inner))) {
      platform::ThrowLastError("Не удалось удалить файл " + inner);
    }
  }
  if (!platform::RemoveEmptyDirectory(path)) platform::ThrowLastError("Не удалось удалить папку " + folder);
}

// The release root and the target are one folder when the descriptor in both is one file.
bool SameFolder(const std::string& root, const std::string& target) {
  const auto a = platform::FileFactsOf(root + kVersionDescriptorFileName);
  const auto b = platform::FileFactsOf(target + kVersionDescriptorFileName);
  return a && b && a->device == b->device && a->file_id == b->file_id;
}

// Why the release cannot be published; "" when it can.
std::string Refusal(const std::string& root, const std::string& target, const std::string& version) {
  const std::string descriptor = root + kVersionDescriptorFileName;
  if (!platform::DirectoryExists(root)) return "нет папки релизов " + root;
  if (!platform::FileExists(descriptor)) return "нет файла " + descriptor + " (сначала выполните -mkrel)";
  if (version.empty()) return "в " + descriptor + " нет текущей версии";
  const std::string manifest = root + version + PathDelim() + kManifestFileName;
  if (!platform::FileExists(manifest)) return "нет файла " + manifest + ", который называет " + descriptor;
  if (!platform::DirectoryExists(target)) return "нет папки " + target + " (создайте её или подключите сетевую папку)";
  if (SameFolder(root, target)) return "папка " + target + " - это сама папка релизов";
  return {};
}

// The release root's own files at its top, in the order they go: the updater copy and its
// signature (and whatever else lies there), FRESHNESS.XML, and VERSION.XML last.
std::vector<std::string> RootFiles(const std::string& root) {
  const std::string descriptor = kVersionDescriptorFileName, freshness = kFreshnessFileName;
  const std::string sig = kSignatureSuffix;
  std::vector<std::string> files;
  for (const platform::DirEntry& entry : Entries(root)) {
    if (entry.is_dir || entry.is_special || entry.link_to_dir) continue;
    const std::string& name = entry.name;
    if (name == descriptor || name == descriptor + sig || name == freshness || name == freshness + sig) continue;
    if (name.size() > std::strlen(kPublishingSuffix) &&
        name.compare(name.size() - std::strlen(kPublishingSuffix), std::string::npos, kPublishingSuffix) == 0)
      continue;
    files.push_back(name);  // sorted: a signature right after its file
  }
  for (const std::string& name : {freshness, freshness + sig, descriptor + sig, descriptor})
    if (platform::FileExists(root + name)) files.push_back(name);
  return files;
}

// The version folders of `folder`, oldest first.
std::vector<std::string> VersionFolders(const std::string& folder) {
  std::vector<std::string> versions;
  for (const platform::DirEntry& entry : Entries(folder))
    if (entry.is_dir && IsVersionName(entry.name)) versions.push_back(entry.name);
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  return versions;
}

}  // namespace

PublishResult PublishRelease(const PublisherContext& context, const std::string& target_path, bool prune) {
  const char* kNotPublished = "Выпуск не опубликован: ";
  if (target_path.empty()) {
    TellPublisher(context, std::string(kNotPublished) + "после ключа -publish не указана папка сервера", false);
    return PublishResult::kNoTarget;
  }
  const std::string sep(1, PathDelim());
  const std::string root = context.folder + ".." + sep + kReleaseRootName + sep;
  const std::string target = WithSeparator(target_path);
  const std::string version = DescribedVersion(root + kVersionDescriptorFileName);
  if (const std::string refusal = Refusal(root, target, version); !refusal.empty()) {
    TellPublisher(context, kNotPublished + refusal, false);
    return PublishResult::kNotPublished;
  }

  // What a client may be installing right now: the target's current version until the
  // descriptor below replaces it.
  const std::string previous = DescribedVersion(target + kVersionDescriptorFileName);
  auto prunable = [&](const std::string& v) {
    return CompareVersions(v, version) < 0 && (previous.empty() || CompareVersions(v, previous) < 0);
  };
  Copier copier(root, target);
  try {
    for (const std::string& v : VersionFolders(root))
      if (!(prune && prunable(v))) copier.VersionFolder(v);
    for (const std::string& name : RootFiles(root)) copier.Put(name);
  } catch (const std::exception& e) {
    TellPublisher(context, kNotPublished + LowerFirstLetter(e.what()), false);
    return PublishResult::kFailed;
  }

  std::string line = "Выпуск " + version + " опубликован в " + target_path + ": файлов " +
                     std::to_string(copier.files()) + ", " + FormatBytes(copier.bytes());
  std::vector<std::string> removed;
  std::string prune_failure;
  if (prune) {
    try {
      for (const std::string& v : VersionFolders(target)) {
        if (!prunable(v)) continue;
        RemoveTree(target + v);
        if (platform::DirectoryExists(target + v + kBlockFolderSuffix)) RemoveTree(target + v + kBlockFolderSuffix);
        removed.push_back(v);
      }
    } catch (const std::exception& e) {
      prune_failure = e.what();
    }
  }
  if (!removed.empty()) {
    line += "; удалены прежние версии:";
    for (const std::string& v : removed) line += " " + v;
  }
  TellPublisher(context, line, true);
  if (!prune_failure.empty()) {
    TellPublisher(context, AfterColon("Прежние версии удалены не все", prune_failure), false);
    return PublishResult::kFailed;
  }
  return PublishResult::kPublished;
}

}  // namespace norv

#include "publisher/release_building.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/system_files.h"
#include "common/etc_func.h"
#include "common/funcs.h"
#include "common/release_layout.h"
#include "config/updconf.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "publisher/block_indexes.h"
#include "publisher/main_version.h"
#include "publisher/manifest_generation.h"
#include "publisher/release_signer.h"
#include "common/freshness.h"
#include "platform/env.h"
#include "xml/xml_document.h"

namespace norv {
namespace {

using platform::PathDelim;

// The version descriptor: the updater's version and the main application's.
// `manifest_size`: the bytes of the release's UPDATE.XML (-1: none yet), so that a signed
// client never takes in more than that.
std::unique_ptr<xml::XmlDocument> BuildDescriptor(const PublisherContext& context, const std::string& main_version,
                                                  int64_t manifest_size = -1) {
  auto doc = CreateXmlDoc();
  doc->Root()->SetName("ROOT");
  doc->Root()->NodeNew("UPDATE_EXE_VERSION")->SetValue(GetFileVersion(context.exe));
  doc->Root()->NodeNew("CURRENT_VERSION")->SetValue(main_version);
  if (manifest_size >= 0) doc->Root()->NodeNew("MANIFEST_SIZE")->SetValue(std::to_string(manifest_size));
  // Signed with the rest: clients that installed a newer release may come back to this one.
  if (context.allow_rollback) doc->Root()->NodeNew("ALLOW_ROLLBACK")->SetValue("1");
  return doc;
}

// The main application named by MainFile, below the program folder.
std::string MainApplicationPath(const PublisherContext& context) {
  return context.folder + FromWireName(ConfigMainFile());
}

void TellPublisher(const PublisherContext& context, const std::string& line, bool done) {
  std::FILE* stream = done ? stdout : stderr;
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
  if (context.log) context.log(line);
}

// The places of one release: the release root R beside the program folder, and the
// version's folder V in it.
struct ReleasePlaces {
  std::string root, version_folder, version;
};

// Why no release can be made (nothing is published without a version to name it, or
// without the release root, which is never created here); "" once V has been made.
std::string ReleaseRefusal(const ReleasePlaces& places, const MainVersion& main_version) {
  if (places.version.empty()) return main_version.why;
  if (!platform::DirectoryExists(places.root)) return "нет папки релизов " + places.root;
  if (platform::DirectoryExists(places.version_folder))
    return "версия " + places.version + " уже выпущена в " + places.version_folder;
  if (!platform::MakeDirectory(places.version_folder)) return "не удалось создать папку " + places.version_folder;
  return {};
}

// A secret among the files to publish: the signing key (through a link, a hard link) or
// any file holding a private key. Nothing is published then.
std::string SecretRefusal(const PublisherContext& context, const std::vector<TFilesHashes>& files,
                          const std::optional<ReleaseSigner>& signer) {
  for (const TFilesHashes& entry : files) {
    const std::string path = context.folder + FromWireName(entry.Name);
    const std::string why = SecretInFile(path, signer);
    if (!why.empty())
      return "файл " + path + " нельзя публиковать: " + why +
             ". Уберите его из папки программы или исключите в " + kConfigFileName;
  }
  return {};
}

// The manifest's folders and files, copied into V.
void CopyReleaseFiles(const PublisherContext& context, const std::vector<TFilesHashes>& files,
                      const std::string& V) {
  if (auto manifest = CreateXmlDoc("", context.folder + kManifestFileName)) {
    if (xml::XmlNode* dirs = manifest->Root()->NodeByName("DIRS")) {
      for (size_t i = 0; i < dirs->NodeCount(); ++i) {
        const std::string dir = V + FromWireName(dirs->Nodes(i)->Value());
        if (!platform::DirectoryExists(dir)) platform::MakeDirectory(dir);
      }
    }
  }
  for (const TFilesHashes& entry : files) {
    const std::string native = FromWireName(entry.Name);
    const std::string target = V + native;
    const std::string target_dir = ExtractFilePath(target);
    if (!platform::DirectoryExists(target_dir)) platform::MakeDirectory(target_dir);
    platform::CopyFileNoReplace(context.folder + native, target);
  }
}

// Days the publisher gives a release (UPDATENORV_EXPIRY_DAYS); nullopt when unset or no
// whole number of days.
std::optional<int> ExpiryDays() { return ParseSmallCount(platform::GetEnv(kExpiryDaysVariable).value_or("")); }

// FRESHNESS.XML (signed) into `folder` for `version`; the path of the file written.
std::string WriteFreshness(const std::string& folder, const std::string& version, int days,
                           const ReleaseSigner& signer) {
  const std::string path = folder + kFreshnessFileName;
  platform::WriteWholeFile(path, FreshnessXml(FreshStatement(version, days)));
  signer.Sign(path, kFreshnessFileName);
  return path;
}

// The descriptor and the updater copy in the release root.
void PublishRootFiles(const PublisherContext& context, const ReleasePlaces& places,
                      const std::optional<ReleaseSigner>& signer) {
  const std::string& R = places.root;
  const std::string descriptor = kVersionDescriptorFileName;
  // Only a signed descriptor tells it (a signed client alone relies on it); an unsigned one
  // keeps its two values.
  const int64_t manifest_size = signer ? platform::FileSize(places.version_folder + kManifestFileName) : -1;
  BuildDescriptor(context, places.version, manifest_size)->SaveToFile(context.folder + descriptor);
  platform::RemoveFile(R + descriptor);
  platform::MoveFileNoReplace(context.folder + descriptor, R + descriptor);
  if (signer) signer->Sign(R + descriptor, DescriptorReleasePath());
  if (const std::optional<int> days = ExpiryDays(); signer && days) WriteFreshness(R, places.version, *days, *signer);

  // Clients ask for the updater by its name in capitals. The copy of an earlier release
  // goes first, whatever the case of its name (a POSIX file system tells them apart).
  const std::string exe_name = ExtractFileName(context.exe);
  const std::string upper_name = AsciiToUpper(exe_name);
  platform::RemoveFile(R + exe_name);
  platform::RemoveFile(R + upper_name);
  platform::CopyFileNoReplace(context.exe, R + upper_name);
  if (signer) signer->Sign(R + upper_name, UpdaterReleasePath(upper_name));
}

}  // namespace

bool MakeVersionDescriptor(const PublisherContext& context) {
  const auto signer = ReleaseSigner::FromEnvironment();
  const MainVersion found = FindMainVersion(MainApplicationPath(context));
  const std::string& main_version = found.version;
  const std::string target = context.folder + kVersionDescriptorFileName;
  BuildDescriptor(context, main_version)->SaveToFile(target);
  if (signer) signer->Sign(target, DescriptorReleasePath());
  if (const std::optional<int> days = ExpiryDays(); signer && days && !main_version.empty())
    WriteFreshness(context.folder, main_version, *days, *signer);
  // The descriptor is written all the same, with an empty current version; the publisher
  // must know that it names no release.
  if (main_version.empty()) {
    TellPublisher(context, std::string(kVersionDescriptorFileName) + ": " + found.why, false);
    return false;
  }
  TellPublisher(context, "Записан " + target + ", версия " + main_version, true);
  return true;
}

bool BuildRelease(const PublisherContext& context) {
  // Before anything is written: a key inside the program folder would be published.
  const auto signer = ReleaseSigner::FromEnvironment(context.folder);
  GenXmlOptions manifest;
  manifest.output = context.folder + kManifestFileName;  // where the release takes it from
  const std::vector<TFilesHashes> files = GenerateManifest(context, manifest);

  const std::string sep(1, PathDelim());
  const MainVersion found = FindMainVersion(MainApplicationPath(context));
  ReleasePlaces places;
  places.root = context.folder + ".." + sep + kReleaseRootName + sep;
  places.version = found.version;
  places.version_folder = places.root + places.version + sep;
  std::string refusal = SecretRefusal(context, files, signer);
  if (refusal.empty()) refusal = ReleaseRefusal(places, found);
  if (!refusal.empty()) {
    TellPublisher(context, "Релиз не создан: " + refusal, false);
    return false;
  }

  const std::string& V = places.version_folder;
  CopyReleaseFiles(context, files, V);
  // Before the manifest: a version folder with its UPDATE.XML is complete.
  WriteBlockIndexes(context, places.root, places.version, files, signer);
  platform::MoveFileNoReplace(context.folder + kManifestFileName, V + kManifestFileName);
  if (signer) signer->Sign(V + kManifestFileName, ManifestReleasePath(places.version));
  PublishRootFiles(context, places, signer);

  const std::string include = "#define MyAppVersion \"" + places.version + "\"";
  platform::WriteWholeFile(ExtractFilePath(context.exe) + kIncludeVersionFileName,
                           platform::ToAnsiCodePage(include));
  TellPublisher(context, "Релиз " + places.version + " создан в " + V, true);
  return true;
}

bool RenewFreshness(const PublisherContext& context) {
  const auto signer = ReleaseSigner::FromEnvironment(context.folder);
  const std::string sep(1, PathDelim());
  const std::string root = context.folder + ".." + sep + kReleaseRootName + sep;
  std::string version;
  if (auto descriptor = CreateXmlDoc("", root + kVersionDescriptorFileName)) {
    if (const xml::XmlNode* node = descriptor->Root()->NodeByName("CURRENT_VERSION")) version = node->Value();
  }
  const char* kNotRenewed = "FRESHNESS.XML не обновлён: ";
  if (!signer) {
    TellPublisher(context, std::string(kNotRenewed) + "не задан ключ подписи " + kSigningKeyVariable, false);
    return false;
  }
  if (version.empty()) {
    TellPublisher(context, kNotRenewed + std::string("в ") + root + kVersionDescriptorFileName + " нет текущей версии", false);
    return false;
  }
  const int days = ExpiryDays().value_or(kDefaultExpiryDays);
  const Freshness statement = FreshStatement(version, days);
  const std::string path = WriteFreshness(root, version, days, *signer);
  TellPublisher(context, "Записан " + path + ": версия " + version + ", действует до " + statement.expires, true);
  return true;
}

}  // namespace norv

#include "app/UpdThed.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/digest_cache.h"
#include "app/etc_func.h"
#include "app/manifest_names.h"
#include "app/parallel_hash.h"
#include "app/update_module.h"
#include "app/updconf.h"
#include "http/http_client.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/update_view.h"

using norv::platform::PathDelim;

namespace {

constexpr const char* kManifestName = "UPDATE.XML";
constexpr const char* kDescriptorName = "VERSION.XML";

// Counts UTF-8 characters (lead bytes).
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `chars` characters of `s` (all of `s` when it is not longer).
std::string TailChars(const std::string& s, size_t chars) {
  size_t pos = s.size();
  while (pos > 0 && chars > 0) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --chars;
  }
  return s.substr(pos);
}

// Lets the window handle its messages while a long step runs on its thread.
void ProcessWindowMessages() {
  if (updFrm) updFrm->View().ProcessMessages();
}

// The version descriptor: the updater's version and the main application's.
std::unique_ptr<norv::xml::XmlDocument> BuildDescriptor(const std::string& main_version) {
  auto doc = CreateXmlDoc();
  doc->Root()->SetName("ROOT");
  doc->Root()->NodeNew("UPDATE_EXE_VERSION")->SetValue(GetFileVersion(ParamStr0()));
  doc->Root()->NodeNew("CURRENT_VERSION")->SetValue(main_version);
  return doc;
}

// The main application named by MainFile, below the program folder.
std::string MainApplicationPath() { return ProgramFolder() + FromWireName(ConfigMainFile()); }

class FileSink : public norv::http::Sink {
 public:
  explicit FileSink(norv::platform::OutputFile& file) : file_(file) {}
  void Write(const char* data, size_t size) override { file_.Write(data, size); }

 private:
  norv::platform::OutputFile& file_;
};

}  // namespace

TUpdThed::TUpdThed() : FxmlDoc(CreateXmlDoc()), FEx(ConfigExcludes()) {}

TUpdThed::~TUpdThed() {
  thread_.Terminate();
  thread_.WaitFor();
}

bool TUpdThed::isExluded(const std::string& fn) const {
  for (const std::string& entry : FEx) {
    if (entry.empty()) continue;
    const std::string tail = TailChars(fn, CharCount(entry));
    if (norv::platform::UpperCase(tail) == norv::platform::UpperCase(entry)) return true;
  }
  return false;
}

void TUpdThed::Gen_Xml(const norv::GenXmlOptions& options) {
  FDone = false;
  FFilesHashes.clear();

  const std::string exe = ParamStr0();
  const std::string folder = ExtractFilePath(exe);
  std::vector<std::string> listing;
  FindFilesRecursive(folder, "*.*", listing, ProcessWindowMessages);
  const auto generated = std::chrono::system_clock::now();
  const int64_t num_entries = static_cast<int64_t>(listing.size());

  // Exclusions and names are tested against the full path with "\" between levels, so
  // one updconf.ini serves Windows and POSIX installations alike.
  auto excluded = [&](const std::string& entry) { return isExluded(ToWireName(entry)); };
  auto relative = [&](const std::string& entry) { return entry.substr(folder.size()); };
  auto fits = [&](const std::string& entry) {
    if (NameFitsManifest(relative(entry))) return true;
    std::fprintf(stderr, "%s: left out, the name cannot be written faithfully: %s\n", kManifestName,
                 entry.c_str());
    return false;
  };

  // The listing split into what the manifest describes, so that it is held once.
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (std::string& entry : listing) {
    if (entry.back() == PathDelim()) {
      if (!excluded(entry)) dirs.push_back(std::move(entry));
    } else if (!excluded(entry) && fits(entry)) {
      files.push_back(std::move(entry));
    }
  }
  std::vector<std::string>().swap(listing);

  std::optional<norv::DigestCache> cache;
  if (options.use_digest_cache) cache.emplace(folder);
  norv::HashOptions hashing;
  hashing.idle = ProcessWindowMessages;
  hashing.progress = options.progress;
  if (cache) {
    hashing.known = [&](size_t i, const norv::platform::FileFacts& facts) {
      return cache->Find(relative(files[i]), facts);
    };
  }
  const std::vector<norv::HashedFile> hashed = norv::HashFilesInParallel(files, hashing);
  if (cache) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (hashed[i].facts) cache->Record(relative(files[i]), *hashed[i].facts, hashed[i].digest);
    }
    cache->Save();
  }

  // SIZE names the file relative to the current directory: normally the program folder,
  // whose open for the digest told the size already.
  std::string here = norv::platform::CurrentDirectory();
  if (here.empty() || here.back() != PathDelim()) here += PathDelim();
  const bool sizes_from_digest = here == folder;

  norv::xml::XmlWriter out(kManifestName);
  out.Open("UPDATE");
  out.Open("ZGLV");
  out.Leaf("UPD_EXE_VERSION", GetFileVersion(exe));
  out.Leaf("NUM_FILES", std::to_string(num_entries));
  out.Leaf("DATE_GEN", norv::xml::FormatDateTime(generated));
  out.Close();

  out.Open("FILELIST");
  FFilesHashes.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string rel = relative(files[i]);
    const int64_t size = sizes_from_digest ? hashed[i].size : FileSizeOf(rel);
    std::string name = ToWireName(rel);
    out.Open("FILE");
    out.Leaf("NAME", name);
    out.Leaf("MD5", hashed[i].digest);
    out.Leaf("SIZE", std::to_string(size));
    out.Close();
    FFilesHashes.push_back({std::move(name), hashed[i].digest});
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
  FDone = true;
}

norv::GenXmlOptions norv::ClientGenXmlOptions(norv::ui::UpdateView& view) {
  GenXmlOptions options;
  options.use_digest_cache = true;
  options.progress = [&view, shown = int64_t{-1}](int64_t hashed, int64_t total) mutable {
    using norv::ui::Bar;
    if (hashed >= total) {  // the analysis is over: the bar is the download pass's again
      view.SetProgressPosition(Bar::Total, 0);
      view.SetProgressMax(Bar::Total, shown = 0);
      return;
    }
    if (total != shown) view.SetProgressMax(Bar::Total, shown = total);
    view.SetProgressPosition(Bar::Total, hashed);
  };
  return options;
}

void TUpdThed::MakeVerFile() {
  FDone = false;
  const std::string main_version = GetFileVersion(MainApplicationPath());
  BuildDescriptor(main_version)->SaveToFile(ProgramFolder() + kDescriptorName);
  FDone = true;
}

void TUpdThed::MakeRelese() {
  Gen_Xml();
  FDone = false;

  const std::string sep(1, PathDelim());
  const std::string exe = ParamStr0();
  const std::string P = ProgramFolder();
  const std::string R = P + ".." + sep + "RELESE" + sep;
  const std::string version = GetFileVersion(MainApplicationPath());
  const std::string V = R + version + sep;

  // The release root is never created here: without it there is nowhere to publish.
  if (norv::platform::DirectoryExists(V) || !norv::platform::MakeDirectory(V)) {
    FDone = true;
    return;
  }

  if (auto manifest = CreateXmlDoc("", P + kManifestName)) {
    if (norv::xml::XmlNode* dirs = manifest->Root()->NodeByName("DIRS")) {
      for (size_t i = 0; i < dirs->NodeCount(); ++i) {
        const std::string dir = V + FromWireName(dirs->Nodes(i)->Value());
        if (!norv::platform::DirectoryExists(dir)) norv::platform::MakeDirectory(dir);
      }
    }
  }

  for (const TFilesHashes& entry : FFilesHashes) {
    const std::string native = FromWireName(entry.Name);
    const std::string target = V + native;
    const std::string target_dir = ExtractFilePath(target);
    if (!norv::platform::DirectoryExists(target_dir)) norv::platform::MakeDirectory(target_dir);
    norv::platform::CopyFileNoReplace(P + native, target);
  }

  norv::platform::MoveFileNoReplace(P + kManifestName, V + kManifestName);

  BuildDescriptor(version)->SaveToFile(P + kDescriptorName);
  norv::platform::RemoveFile(R + kDescriptorName);
  norv::platform::MoveFileNoReplace(P + kDescriptorName, R + kDescriptorName);

  // Clients ask for the updater by its name in capitals. The copy of an earlier release
  // goes first, whatever the case of its name (a POSIX file system tells them apart).
  const std::string exe_name = ExtractFileName(exe);
  norv::platform::RemoveFile(R + exe_name);
  norv::platform::RemoveFile(R + AsciiUpperCase(exe_name));
  norv::platform::CopyFileNoReplace(exe, R + AsciiUpperCase(exe_name));

  const std::string include = "#define MyAppVersion \"" + version + "\"";
  norv::platform::WriteWholeFile(ExtractFilePath(exe) + "INCLUDE_VERSION.txt",
                                 norv::platform::ToAnsiCodePage(include));
  FDone = true;
}

void TUpdThed::GetActualVersion() {
  FCurrentVer.clear();
  FDone = false;

  const std::string temp = ExpandEnvVars("%tmp%") + PathDelim() + kDescriptorName;
  const std::string url = (updFrm ? updFrm->FupdURL : std::string("/")) + kDescriptorName;
  auto client = norv::http::CreateHttpClient();
  // A name of our own in a shared folder: whatever lies there under it is not ours to
  // write through (a planted link, say).
  norv::platform::RemoveFile(temp);
  int status = 0;
  {
    norv::platform::OutputFile file(temp, norv::platform::OutputFile::Mode::kCreateNew);
    FileSink sink(file);
    try {
      status = client->Get(url, sink);
      file.Close();
    } catch (const norv::http::HttpError& e) {
      FCurrentVer.clear();
      FCurrentUpdExeVer.clear();
      FDone = true;
      if (updFrm) updFrm->View().ShowError("Ошибка", std::string("Ошибка подключения: ") + e.what());
      norv::platform::ExitProcessNow(0);
    }
  }

  // Anything but a readable descriptor announces nothing.
  FCurrentUpdExeVer.clear();
  if (status == 200) {
    if (auto doc = CreateXmlDoc("", temp)) {
      auto text = [&](const char* name) {
        const norv::xml::XmlNode* node = doc->Root()->NodeByName(name);
        return node ? node->Value() : std::string();
      };
      FCurrentVer = text("CURRENT_VERSION");
      FCurrentUpdExeVer = text("UPDATE_EXE_VERSION");
    }
  }
  norv::platform::RemoveFile(temp);
  FDone = true;
}

#include "app/UpdThed.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/digest_cache.h"
#include "app/download_limits.h"
#include "app/etc_func.h"
#include "app/manifest_names.h"
#include "app/parallel_hash.h"
#include "app/release_signature.h"
#include "app/update_module.h"
#include "app/updconf.h"
#include "base/ascii.h"
#include "base/system_files.h"
#include "http/http_client.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/text.h"
#include "ui/update_view.h"

using norv::platform::PathDelim;

namespace {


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
  doc->Root()->NodeNew("UPDATE_EXE_VERSION")->SetValue(GetFileVersion(norv::ParamStr0()));
  doc->Root()->NodeNew("CURRENT_VERSION")->SetValue(main_version);
  return doc;
}

// The main application named by MainFile, below the program folder.
std::string MainApplicationPath() { return norv::ProgramFolder() + norv::FromWireName(norv::ConfigMainFile()); }

// The outcome of a publisher tool in one line: on stdout when it wrote what was asked, on
// stderr when it did not; the window shows it in its log.
void TellPublisher(const std::string& line, bool done) {
  std::FILE* stream = done ? stdout : stderr;
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
  if (updFrm) updFrm->View().AppendLog(line);
}

// Why the main application gave no version.
std::string MissingVersionText(const std::string& main_app) {
  if (!norv::platform::FileExists(main_app)) return "не найдено основное приложение " + main_app;
  return "у основного приложения " + main_app + " нет версии";
}

class FileSink : public norv::http::Sink {
 public:
  explicit FileSink(norv::platform::OutputFile& file) : file_(file) {}
  void Write(const char* data, size_t size) override { file_.Write(data, size); }

 private:
  norv::platform::OutputFile& file_;
};

}  // namespace

TUpdThed::TUpdThed() : FxmlDoc(CreateXmlDoc()), FEx(norv::ConfigExcludes()) {}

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

  const std::string exe = norv::ParamStr0();
  const std::string folder = norv::ExtractFilePath(exe);
  std::vector<std::string> listing;
  FindFilesRecursive(folder, "*.*", listing, ProcessWindowMessages);
  const auto generated = std::chrono::system_clock::now();
  const int64_t num_entries = static_cast<int64_t>(listing.size());

  // Exclusions and names are tested against the full path with "\" between levels, so
  // one updconf.ini serves Windows and POSIX installations alike.
  auto excluded = [&](const std::string& entry) { return isExluded(norv::ToWireName(entry)); };
  auto relative = [&](const std::string& entry) { return entry.substr(folder.size()); };
  auto fits = [&](const std::string& entry) {
    if (norv::NameFitsManifest(relative(entry))) return true;
    norv::ReportLeftOutOfManifest(entry, norv::LeftOutReason::kName);
    return false;
  };

  // The listing split into what the manifest describes, so that it is held once.
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (std::string& entry : listing) {
    if (entry.back() == PathDelim()) {
      if (!excluded(entry)) dirs.push_back(std::move(entry));
    } else if (options.skip_downloads && norv::IsStagingFileName(norv::ExtractFileName(entry))) {
      continue;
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
      // A digest the cache gave is kept by the cache itself.
      if (hashed[i].facts && !hashed[i].reused)
        cache->Record(relative(files[i]), *hashed[i].facts, hashed[i].digest);
    }
    cache->Save();
  }

  // SIZE names the file relative to the current directory: normally the program folder,
  // whose open for the digest told the size already.
  std::string here = norv::platform::CurrentDirectory();
  if (here.empty() || here.back() != PathDelim()) here += PathDelim();
  const bool sizes_from_digest = here == folder;

  norv::xml::XmlWriter out(norv::kManifestFileName);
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
    std::string name = norv::ToWireName(rel);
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
    if (!rel.empty() && fits(entry)) out.Leaf("DIR", norv::ToWireName(rel));
  }
  out.Close();
  out.Close();
  out.Finish();
  FDone = true;
}

norv::GenXmlOptions norv::ClientGenXmlOptions(norv::ui::UpdateView& view) {
  GenXmlOptions options;
  options.use_digest_cache = true;
  options.skip_downloads = true;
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
  const auto signer = norv::ReleaseSigner::FromEnvironment();
  const std::string main_app = MainApplicationPath();
  const std::string main_version = GetFileVersion(main_app);
  const std::string target = norv::ProgramFolder() + norv::kVersionDescriptorFileName;
  BuildDescriptor(main_version)->SaveToFile(target);
  if (signer) signer->Sign(target, norv::DescriptorReleasePath());
  // The descriptor is written all the same, with an empty current version; the publisher
  // must know that it names no release.
  if (main_version.empty())
    TellPublisher(std::string(norv::kVersionDescriptorFileName) + ": " + MissingVersionText(main_app), false);
  else
    TellPublisher("Записан " + target + ", версия " + main_version, true);
  FDone = true;
}

void TUpdThed::MakeRelese() {
  // Before anything is written: a key inside the program folder would be published.
  const auto signer = norv::ReleaseSigner::FromEnvironment(norv::ProgramFolder());
  Gen_Xml();
  FDone = false;

  const std::string sep(1, PathDelim());
  const std::string exe = norv::ParamStr0();
  const std::string P = norv::ProgramFolder();
  const std::string R = P + ".." + sep + norv::kReleaseRootName + sep;
  const std::string main_app = MainApplicationPath();
  const std::string version = GetFileVersion(main_app);
  const std::string V = R + version + sep;

  // Nothing is published without a version to name the release, or without the release
  // root, which is never created here.
  const char* kNotMade = "Релиз не создан: ";
  std::string refusal;
  if (version.empty()) {
    refusal = MissingVersionText(main_app);
  } else if (!norv::platform::DirectoryExists(R)) {
    refusal = "нет папки релизов " + R;
  } else if (norv::platform::DirectoryExists(V)) {
    refusal = "версия " + version + " уже выпущена в " + V;
  } else if (!norv::platform::MakeDirectory(V)) {
    refusal = "не удалось создать папку " + V;
  }
  if (!refusal.empty()) {
    TellPublisher(kNotMade + refusal, false);
    FDone = true;
    return;
  }

  if (auto manifest = CreateXmlDoc("", P + norv::kManifestFileName)) {
    if (norv::xml::XmlNode* dirs = manifest->Root()->NodeByName("DIRS")) {
      for (size_t i = 0; i < dirs->NodeCount(); ++i) {
        const std::string dir = V + norv::FromWireName(dirs->Nodes(i)->Value());
        if (!norv::platform::DirectoryExists(dir)) norv::platform::MakeDirectory(dir);
      }
    }
  }

  for (const TFilesHashes& entry : FFilesHashes) {
    const std::string native = norv::FromWireName(entry.Name);
    const std::string target = V + native;
    const std::string target_dir = norv::ExtractFilePath(target);
    if (!norv::platform::DirectoryExists(target_dir)) norv::platform::MakeDirectory(target_dir);
    norv::platform::CopyFileNoReplace(P + native, target);
  }

  norv::platform::MoveFileNoReplace(P + norv::kManifestFileName, V + norv::kManifestFileName);
  if (signer) signer->Sign(V + norv::kManifestFileName, norv::ManifestReleasePath(version));

  const std::string descriptor = norv::kVersionDescriptorFileName;
  BuildDescriptor(version)->SaveToFile(P + descriptor);
  norv::platform::RemoveFile(R + descriptor);
  norv::platform::MoveFileNoReplace(P + descriptor, R + descriptor);
  if (signer) signer->Sign(R + descriptor, norv::DescriptorReleasePath());

  // Clients ask for the updater by its name in capitals. The copy of an earlier release
  // goes first, whatever the case of its name (a POSIX file system tells them apart).
  const std::string exe_name = norv::ExtractFileName(exe);
  norv::platform::RemoveFile(R + exe_name);
  norv::platform::RemoveFile(R + norv::AsciiToUpper(exe_name));
  norv::platform::CopyFileNoReplace(exe, R + norv::AsciiToUpper(exe_name));
  if (signer)
    signer->Sign(R + norv::AsciiToUpper(exe_name), norv::UpdaterReleasePath(norv::AsciiToUpper(exe_name)));

  const std::string include = "#define MyAppVersion \"" + version + "\"";
  norv::platform::WriteWholeFile(norv::ExtractFilePath(exe) + norv::kIncludeVersionFileName,
                                 norv::platform::ToAnsiCodePage(include));
  TellPublisher("Релиз " + version + " создан в " + V, true);
  FDone = true;
}

void TUpdThed::GetActualVersion() {
  FCurrentVer.clear();
  FDone = false;

  const std::string url = (updFrm ? updFrm->FupdURL : std::string("/")) + norv::kVersionDescriptorFileName;
  // The window's connection when there is a window, so that the run's next requests reuse it.
  std::unique_ptr<norv::http::HttpClient> own_client;
  norv::http::HttpClient* client = updFrm ? &updFrm->SharedClient() : nullptr;
  if (!client) {
    own_client = norv::http::CreateHttpClient();
    client = own_client.get();
  }
  // The shared temporary folder is anyone's: the descriptor lands in a file of this
  // process alone, created exclusively and removed after use (also when the query ends by
  // an exception), so nothing another user or another updater leaves there can block or
  // feed the query.
  norv::platform::TempFile temp("VERSION", ".XML");
  int status = 0;
  bool complete = false;
  bool connected = true;
  std::string connect_error;
  {
    FileSink file_sink(temp.file());
    norv::BoundedSink sink(file_sink, norv::kDescriptorSizeLimit);
    // A server that does not answer must not freeze the window meanwhile.
    auto keep_alive = [](int64_t, int64_t) {
      if (updFrm) updFrm->KeepWindowAlive();
    };
    try {
      norv::http::RequestOptions options;
      options.deadline_seconds = norv::kDescriptorDeadlineSeconds;
      status = client->Get(url, sink, keep_alive, options);
      temp.file().Close();
      complete = true;
    } catch (const norv::BodyTooLarge&) {
      // Far too long for a descriptor: it announces nothing.
    } catch (const norv::http::HttpError& e) {
      connected = false;
      connect_error = e.what();
      // "/" alone: no address was given at all, which says more than the address's form.
      if (updFrm && updFrm->FupdURL == "/")
        connect_error = std::string("не задан адрес обновления: нет ключа URL в разделе [update] файла ") +
                        norv::kConfigFileName + " в текущей папке (или нет самого файла); " + connect_error;
    }
  }
  if (!connected) {
    temp.Remove();
    FCurrentVer.clear();
    FCurrentUpdExeVer.clear();
    FDone = true;
    if (updFrm) {
      updFrm->View().ShowError("Ошибка", "Ошибка подключения: " + connect_error);
      updFrm->ServerUnreachable(connect_error);
    }
    norv::platform::ExitProcessNow(0);
  }

  // No value of a descriptor is used before its signature is checked (when the publisher's
  // key is configured); one that fails ends the run like an unreachable server.
  if (complete && status == 200) {
    const std::string problem = norv::ReleaseSignatureProblem(url, norv::DescriptorReleasePath(),
                                                              temp.path(), client);
    if (!problem.empty()) {
      temp.Remove();
      FCurrentVer.clear();
      FCurrentUpdExeVer.clear();
      FDone = true;
      if (updFrm) {
        updFrm->View().ShowError("Ошибка", problem);
        updFrm->ServerUnreachable(problem, /*connection=*/false);
      }
      norv::platform::ExitProcessNow(0);
    }
  }

  // Anything but a readable descriptor announces nothing.
  FCurrentUpdExeVer.clear();
  if (complete && status == 200) {
    if (auto doc = CreateXmlDoc("", temp.path())) {
      auto text = [&](const char* name) {
        const norv::xml::XmlNode* node = doc->Root()->NodeByName(name);
        return node ? node->Value() : std::string();
      };
      FCurrentVer = text("CURRENT_VERSION");
      FCurrentUpdExeVer = text("UPDATE_EXE_VERSION");
    }
  }
  temp.Remove();
  FDone = true;
}

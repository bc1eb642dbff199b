#include "app/UpdThed.h"

#include <chrono>
#include <cstdio>

#include "app/download_limits.h"
#include "app/etc_func.h"
#include "app/manifest_names.h"
#include "app/parallel_hash.h"
#include "app/release_signature.h"
#include "app/update_module.h"
#include "app/updconf.h"
#include "base/ascii.h"
#include "http/http_client.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/text.h"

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

void TUpdThed::Gen_Xml() {
  FDone = false;
  FFilesHashes.clear();

  const std::string exe = ParamStr0();
  const std::string folder = ExtractFilePath(exe);
  std::vector<std::string> listing;
  FindFilesRecursive(folder, "*.*", listing, ProcessWindowMessages);

  norv::xml::XmlNode* root = FxmlDoc->Root();
  root->SetName("UPDATE");
  norv::xml::XmlNode* header = root->NodeNew("ZGLV");
  header->NodeNew("UPD_EXE_VERSION")->SetValue(GetFileVersion(exe));
  header->WriteInteger("NUM_FILES", static_cast<int64_t>(listing.size()));
  header->NodeNew("DATE_GEN")->SetValueAsDateTime(std::chrono::system_clock::now());
  norv::xml::XmlNode* files = root->NodeNew("FILELIST");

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

  std::vector<std::string> to_hash;
  std::vector<std::string> size_names;  // SIZE names the file relative to the current directory
  std::vector<const std::string*> file_entries;
  for (const std::string& entry : listing) {
    if (entry.back() == PathDelim() || excluded(entry) || !fits(entry)) continue;
    file_entries.push_back(&entry);
    to_hash.push_back(entry);
    size_names.push_back(relative(entry));
  }
  std::vector<int64_t> sizes;
  const std::vector<std::string> digests =
      HashFilesInParallel(to_hash, ProcessWindowMessages, &size_names, &sizes);

  FFilesHashes.reserve(file_entries.size());
  for (size_t i = 0; i < file_entries.size(); ++i) {
    const std::string rel = relative(*file_entries[i]);
    const std::string name = ToWireName(rel);
    norv::xml::XmlNode* file = files->NodeNew("FILE");
    file->NodeNew("NAME")->SetValue(name);
    file->NodeNew("MD5")->SetValue(digests[i]);
    file->WriteInteger("SIZE", sizes[i]);
    FFilesHashes.push_back({name, digests[i]});
  }

  norv::xml::XmlNode* dirs = root->NodeNew("DIRS");
  for (const std::string& entry : listing) {
    if (excluded(entry) || entry.back() != PathDelim()) continue;
    const std::string rel = relative(entry);
    if (!rel.empty() && fits(entry)) dirs->NodeNew("DIR")->SetValue(ToWireName(rel));
  }

  FxmlDoc->SaveToFile(kManifestName);
  FDone = true;
}

void TUpdThed::MakeVerFile() {
  FDone = false;
  const auto signer = norv::ReleaseSigner::FromEnvironment();
  const std::string main_version = GetFileVersion(MainApplicationPath());
  BuildDescriptor(main_version)->SaveToFile(ProgramFolder() + kDescriptorName);
  if (signer) signer->Sign(ProgramFolder() + kDescriptorName, norv::DescriptorReleasePath());
  FDone = true;
}

void TUpdThed::MakeRelese() {
  // Before anything is written: a key inside the program folder would be published.
  const auto signer = norv::ReleaseSigner::FromEnvironment(ProgramFolder());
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
  if (signer) signer->Sign(V + kManifestName, norv::ManifestReleasePath(version));

  BuildDescriptor(version)->SaveToFile(P + kDescriptorName);
  norv::platform::RemoveFile(R + kDescriptorName);
  norv::platform::MoveFileNoReplace(P + kDescriptorName, R + kDescriptorName);
  if (signer) signer->Sign(R + kDescriptorName, norv::DescriptorReleasePath());

  // Clients ask for the updater by its name in capitals. The copy of an earlier release
  // goes first, whatever the case of its name (a POSIX file system tells them apart).
  const std::string exe_name = ExtractFileName(exe);
  norv::platform::RemoveFile(R + exe_name);
  norv::platform::RemoveFile(R + norv::AsciiToUpper(exe_name));
  norv::platform::CopyFileNoReplace(exe, R + norv::AsciiToUpper(exe_name));
  if (signer)
    signer->Sign(R + norv::AsciiToUpper(exe_name), norv::UpdaterReleasePath(norv::AsciiToUpper(exe_name)));

  const std::string include = "#define MyAppVersion \"" + version + "\"";
  norv::platform::WriteWholeFile(ExtractFilePath(exe) + "INCLUDE_VERSION.txt",
                                 norv::platform::ToAnsiCodePage(include));
  FDone = true;
}

void TUpdThed::GetActualVersion() {
  FCurrentVer.clear();
  FDone = false;

  const std::string url = (updFrm ? updFrm->FupdURL : std::string("/")) + kDescriptorName;
  auto client = norv::http::CreateHttpClient();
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
      status = client->Get(url, sink, keep_alive);
      temp.file().Close();
      complete = true;
    } catch (const norv::BodyTooLarge&) {
      // Far too long for a descriptor: it announces nothing.
    } catch (const norv::http::HttpError& e) {
      connected = false;
      connect_error = e.what();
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
                                                              temp.path(), client.get());
    if (!problem.empty()) {
      temp.Remove();
      FCurrentVer.clear();
      FCurrentUpdExeVer.clear();
      FDone = true;
      if (updFrm) {
        updFrm->View().ShowError("Ошибка", problem);
        updFrm->ServerUnreachable(problem);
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

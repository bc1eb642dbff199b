#pragma once
// TUpdThed: the worker object that carries one long operation (manifest, version
// descriptor, release, version query). Its thread runs nothing: every operation runs on
// the calling (window) thread, and Done tells that it has finished.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/funcs.h"
#include "platform/worker_thread.h"
#include "xml/xml_document.h"

namespace norv {

namespace ui {
class UpdateView;
}

// What the update client adds to a manifest run: recorded digests for files that have not
// changed since they were hashed, and the progress of the hashing. The publisher tools
// (-genxml, -mkrel, the admin buttons) leave both out and hash everything.
struct GenXmlOptions {
  bool use_digest_cache = false;
  // Temporary download files (a run's own, made while it lists) are no files of the folder.
  bool skip_downloads = false;
  std::function<void(int64_t hashed, int64_t total)> progress;  // bytes read of bytes to read
};

// The client's options: the digest cache, and the hashing shown on the total bar.
GenXmlOptions ClientGenXmlOptions(ui::UpdateView& view);

}  // namespace norv

class TUpdThed {
 public:
  // Reads the exclusion list from .\updconf.ini in the current directory (afresh for every
  // worker) and creates the empty manifest document.
  TUpdThed();
  ~TUpdThed();
  TUpdThed(const TUpdThed&) = delete;
  TUpdThed& operator=(const TUpdThed&) = delete;

  bool Done() const { return FDone; }
  const std::string& CurrentVer() const { return FCurrentVer; }
  const std::string& CurrentUpdExeVer() const { return FCurrentUpdExeVer; }
  const std::vector<TFilesHashes>& FilesHashes() const { return FFilesHashes; }
  const std::vector<std::string>& Excludes() const { return FEx; }

  // True when the tail of `fn` equals a non-empty entry of the exclusion list, compared
  // after locale-aware upper-casing (a plain suffix test, no separator boundary).
  bool isExluded(const std::string& fn) const;

  // UPDATE.XML of the program folder into the current directory.
  void Gen_Xml(const norv::GenXmlOptions& options = {});
  void MakeVerFile();       // VERSION.XML into the program folder
  void MakeRelese();        // the release folder in ..\RELESE\ beside the program folder
  void GetActualVersion();  // CurrentVer / CurrentUpdExeVer from the server's VERSION.XML

  // The thread stand-in: tell it to end and wait for it.
  void Terminate() { thread_.Terminate(); }
  void WaitFor() { thread_.WaitFor(); }

 private:
  bool FDone = false;
  std::unique_ptr<norv::xml::XmlDocument> FxmlDoc;
  std::string FCurrentUpdExeVer;
  std::string FCurrentVer;
  std::vector<TFilesHashes> FFilesHashes;
  std::vector<std::string> FEx;
  norv::platform::WorkerThread thread_;
};

#pragma once
// TUpdThed: the worker object that carries one long operation (manifest, version
// descriptor, release, version query). Its thread runs nothing: every operation runs on
// the calling (window) thread, and Done tells that it has finished. The work itself is
// the publisher's (publisher/) and the update engine's (client/).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/funcs.h"
#include "platform/worker_thread.h"
#include "client/version_query.h"
#include "publisher/manifest_generation.h"
#include "publisher/release_publishing.h"

namespace norv {

namespace http {
class HttpClient;
}
namespace ui {
class UpdateView;
}

// What a worker is given by the window that runs it.
struct WorkerSetup {
  std::string folder;  // the program folder, ending in the separator
  std::string exe;     // the running updater
  std::string update_url = "/";  // the server folder, ending in "/"
  http::HttpClient* client = nullptr;  // the window's connection; none: a client of its own
  std::function<void()> idle;          // lets the window handle its messages
  std::function<void()> keep_alive;    // the same while the server answers; may throw
  std::function<void(const std::string&)> log;  // a tool's outcome line, for the log
  bool allow_rollback = false;  // the publisher's -rollback
};

// The client's options: the digest cache, and the hashing shown on the total bar.
GenXmlOptions ClientGenXmlOptions(ui::UpdateView& view, const std::string& folder);

}  // namespace norv

class TUpdThed {
 public:
  // Reads the exclusion list from .\updconf.ini in the current directory (afresh for every
  // worker) and creates the empty manifest document. Without a setup it works on the
  // folder of the running updater, with no window.
  TUpdThed();
  explicit TUpdThed(norv::WorkerSetup setup);
  ~TUpdThed();
  TUpdThed(const TUpdThed&) = delete;
  TUpdThed& operator=(const TUpdThed&) = delete;

  bool Done() const { return FDone; }
  const std::string& CurrentVer() const { return FCurrentVer; }
  const std::string& CurrentUpdExeVer() const { return FCurrentUpdExeVer; }
  // Everything the descriptor told, beyond the two versions.
  const norv::ServerVersions& ServerRelease() const { return server_; }
  const std::vector<TFilesHashes>& FilesHashes() const { return FFilesHashes; }
  const std::vector<std::string>& Excludes() const { return FEx; }

  // True when the tail of `fn` equals a non-empty entry of the exclusion list, compared
  // after locale-aware upper-casing (a plain suffix test, no separator boundary).
  bool isExluded(const std::string& fn) const;

  // UPDATE.XML of the program folder into the current directory.
  void Gen_Xml(const norv::GenXmlOptions& options = {});
  void MakeVerFile();       // VERSION.XML into the program folder
  void MakeRelese();        // the release folder in ..\RELESE\ beside the program folder
  void RenewFreshness();    // ..\RELESE\FRESHNESS.XML signed anew
  // ..\RELESE\ copied to `target` in the order that keeps clients whole (-publish).
  void Publish(const std::string& target, bool prune);
  norv::PublishResult PublishOutcome() const { return publish_result_; }
  // After a publisher operation: whether it wrote what was asked (a refusal is told, not thrown).
  bool Succeeded() const { return succeeded_; }
  // CurrentVer / CurrentUpdExeVer from the server's VERSION.XML. Throws
  // norv::ServerUnreachable (with Done set) when there is no answer or the descriptor's
  // signature fails.
  void GetActualVersion();

  // The thread stand-in: tell it to end and wait for it.
  void Terminate() { thread_.Terminate(); }
  void WaitFor() { thread_.WaitFor(); }

 private:
  norv::PublisherContext Publisher() const;

  norv::WorkerSetup setup_;
  bool FDone = false;
  bool succeeded_ = true;
  norv::PublishResult publish_result_ = norv::PublishResult::kPublished;
  std::unique_ptr<norv::xml::XmlDocument> FxmlDoc;
  std::string FCurrentUpdExeVer;
  std::string FCurrentVer;
  norv::ServerVersions server_;
  std::vector<TFilesHashes> FFilesHashes;
  std::vector<std::string> FEx;
  norv::platform::WorkerThread thread_;
};

#pragma once
// TupdFrm: the update window's logic. It owns the update URL, starts every operation
// from its handlers, and talks to its controls only through ui::UpdateView.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/UpdThed.h"
#include "platform/visible_text.h"
#include "ui/update_view.h"

namespace norv::http {
class HttpClient;
}
namespace norv::platform {
class ContainedFolder;
}
namespace norv {
class HeadStart;
}

namespace norv {

// The user asked to close the window while a run worked: the run stops at its next safe
// point. Thrown by TupdFrm::KeepWindowAlive.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("cancelled by the user") {}
};

// The version query found no server, or a descriptor that failed its signature check,
// during a synchronisation run; the run ends.
class ServerUnreachable : public std::runtime_error {
 public:
  ServerUnreachable(const std::string& reason, bool connection)
      : std::runtime_error(reason), connection_(connection) {}
  // False when the server answered but what it sent was refused.
  bool connection() const { return connection_; }

 private:
  bool connection_;
};

}  // namespace norv

class TupdFrm : public norv::ui::WindowEvents {
 public:
  // Runs FormCreate: the update URL is resolved at creation, in every run mode.
  TupdFrm(norv::ui::UpdateView& view, std::vector<std::string> args);
  ~TupdFrm() override;

  std::string FupdURL;  // base address of the server folder; always ends in "/"

  void FormCreate();
  void FormShow() override;
  void updateClick() override;
  void genxmlClick() override;
  void mkverClick() override;
  void mkrelClick() override;

  // Run-and-wait wrappers around a fresh worker.
  void ExecThGenXml(const norv::GenXmlOptions& options = {});
  std::string ThGetCurVer(int pram);
  void MakeRelese();
  void MakeVerFile();

  void beginUpdate(const std::string& ex_upd);
  bool isNeedAutoupdate();
  void AutoUpdate();
  void getVer();

  norv::ui::UpdateView& View() { return view_; }

  // Lets the window handle its messages (paint, resize, close) while a long step works.
  // Throws norv::RunCancelled once the user has asked to close it.
  void KeepWindowAlive();
  // The version query could not reach the server, and its error box has been shown. Ends
  // a synchronisation run (throws norv::ServerUnreachable); anywhere else it ends the
  // process, after starting the main application under -update so that the user can work
  // without the server.
  [[noreturn]] void ServerUnreachable(const std::string& reason, bool connection = true);

  // The connection to the update server that the steps of one run share (created on first
  // use, dropped when the run ends).
  norv::http::HttpClient& SharedClient();

 private:
  struct SyncRun;  // the state of one synchronisation run

  enum class DownloadOutcome { kDone, kFailed, kTransportFailed };
  struct DownloadReport {
    DownloadOutcome outcome = DownloadOutcome::kFailed;
    int status = 0;     // the server's answer; 0 when there was none
    std::string error;  // the transfer's error message
  };

  // One GET of `address` into `destination`; true when the status is 200 and the body has
  // `expected_md5` as its digest (any body when it is empty). The body takes the place of
  // `destination` only then; otherwise the old file stays. `expected_size` (-1: unknown) is
  // the file progress bar's maximum. Raises when the body cannot be written or put in
  // place; a failed transfer shows the connection error box.
  bool DownloadFile(const std::string& address, const std::string& destination,
                    int64_t expected_size, const std::string& expected_md5);
  // `folder`: every write stays inside it (see StagedFetch); `size_limit`: a longer body
  // fails the download; `deadline_seconds`: the whole transfer's time (0: none).
  DownloadReport Download(const std::string& address, const std::string& destination,
                          int64_t expected_size, const std::string& expected_md5,
                          norv::platform::ContainedFolder* folder = nullptr,
                          int64_t size_limit = -1, int deadline_seconds = 0);

  // The steps of beginUpdate. A step that returns false has ended the run and set its
  // closing line.
  void RunSynchronisation(const std::string& ex_upd, SyncRun& run);
  bool TakeAddresses(const std::string& ex_upd, SyncRun& run);
  bool LoadLocalTable(SyncRun& run);
  bool LoadServerManifest(SyncRun& run);
  void CreateFolders(const SyncRun& run);
  void DeleteVanishedFiles(SyncRun& run);
  void DownloadChangedFiles(SyncRun& run);

  // Names from the server reach the log with their control characters shown escaped.
  void Log(const std::string& line) { view_.AppendLog(norv::platform::VisibleText(line)); }
  void StartMainApplication();

  norv::ui::UpdateView& view_;
  std::vector<std::string> args_;
  std::unique_ptr<norv::http::HttpClient> http_;  // kept for one run (SharedClient)
  // The start-up check, the self-update and an -update run ask the server's versions within
  // a second of each other: while the window starts, the first answer serves them all.
  struct ServerVersions {
    std::string current, updater;
  };
  bool starting_ = false;
  std::optional<ServerVersions> start_versions_;
  // Under -update: the list and the missing files fetched while the wait lasts, for the run.
  std::unique_ptr<norv::HeadStart> head_start_;
  bool in_run_ = false;                           // a synchronisation run works
  bool cancelled_ = false;                        // the last run was stopped by the user
};

// The one window, set when it is created.
extern TupdFrm* updFrm;

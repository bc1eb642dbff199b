#pragma once
// TupdFrm: the update window's logic. It owns the update URL, starts every operation
// from its handlers, talks to its controls only through ui::UpdateView, and is what the
// update engine reports to (RunReporter): the engine's failures come back here, and the
// window decides whether to show a box, end the process or start the main application.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/UpdThed.h"
#include "client/run_reporter.h"
#include "client/kept_list.h"
#include "client/release_memory.h"
#include "client/version_query.h"
#include "platform/visible_text.h"
#include "ui/progress_text.h"
#include "ui/update_view.h"

namespace norv::http {
class HttpClient;
}
namespace norv {
class HeadStart;
}

class TupdFrm : public norv::ui::WindowEvents, public norv::RunReporter {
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
  // The publisher's operations: true when they wrote what was asked.
  bool MakeRelese();
  bool MakeVerFile();
  bool RenewFreshness();  // -renew
  bool PublishRelese();   // -publish <folder> [-prune]

  void beginUpdate(const std::string& ex_upd);
  bool isNeedAutoupdate();
  void AutoUpdate();
  void getVer();

  norv::ui::UpdateView& View() { return view_; }

  // The run reports to a script (batch switch, console view): failures set the exit code
  // (app/exit_codes.h); without it the window's rule of exit code 0 holds.
  void SetScripted(bool scripted) { scripted_ = scripted; }
  // The exit code for a script: the first failure's, or 0.
  int ScriptExitCode() const { return script_exit_; }

  // Lets the window handle its messages (paint, resize, close) while a long step works.
  // Throws norv::RunCancelled once the user has asked to close it.
  void KeepWindowAlive();

  // What the update engine reports.
  void Log(const std::string& line) override;
  void LogWithDetail(const std::string& line, const std::string& detail) override;
  void SetBarMax(norv::RunBar bar, int64_t max) override;
  void SetBarPosition(norv::RunBar bar, int64_t position) override;
  // The download's totals, with the rate and time left, in the status bar.
  void Progress(const norv::RunProgress& progress) override;
  void KeepAlive() override { KeepWindowAlive(); }
  void ConnectionError(const std::string& error) override;
  void ConnectionErrorWithDetail(const std::string& error, const std::string& detail) override;
  void Note(const std::string& line) override { view_.Note(norv::platform::VisibleText(line)); }
  void MakeLocalManifest(norv::ComparisonTable& local) override;
  norv::ServerVersions ServerRelease() override;

 private:
  // A worker for this window: its folder, its server, its connection, its messages.
  norv::WorkerSetup Worker(const std::string& server = {});
  // The server's versions, by the run-and-wait protocol (one answer while the window starts).
  norv::ServerVersions QueryVersions();
  // The version query could not reach the server (or its answer was refused): the error
  // box, then the end of a synchronisation run (rethrown); anywhere else the end of the
  // process, after starting the main application under -update so that the user can work
  // without the server.
  [[noreturn]] void ServerLost(const norv::ServerUnreachable& e);
  // The connection to the update server that the steps of one run share (created on first
  // use, dropped when the run ends).
  norv::http::HttpClient& SharedClient();
  void StartMainApplication();
  // One publisher operation by the run-and-wait protocol, under the folder lock held as
  // `holder`; false (and the exit code for scripts) when it wrote nothing.
  bool PublisherOperation(const std::string& holder, const std::function<void(TUpdThed&)>& operation);
  // Records a failure for the exit code (the first one counts).
  void Failed(int exit_code);
  // The publisher buttons' caption after an operation.
  void ShowAdminOutcome(bool done);

  norv::ui::UpdateView& view_;
  std::vector<std::string> args_;
  const std::string folder_;  // the program folder, ending in the separator
  const std::string self_;    // the running updater
  norv::ReleaseMemory memory_;  // the highest signed releases installed here
  norv::KeptLists kept_lists_;  // the server lists of earlier runs, asked for with their validators
  std::unique_ptr<norv::http::HttpClient> http_;  // kept for one run (SharedClient)
  // The start-up check, the self-update and an -update run ask the server's versions within
  // a second of each other: while the window starts, the first answer serves them all.
  bool starting_ = false;
  std::optional<norv::ServerVersions> start_versions_;
  // Under -update: the list and the missing files fetched while the wait lasts, for the run.
  std::unique_ptr<norv::HeadStart> head_start_;
  bool in_run_ = false;     // a synchronisation run works
  bool cancelled_ = false;  // the last run was stopped by the user
  // Why there is no update address to ask ("" : there is one): told instead of a request.
  std::string url_problem_;
  // The configuration's mirrors of FupdURL, asked in turn when the one before fails.
  std::vector<std::string> mirrors_;
  bool scripted_ = false;
  int script_exit_ = 0;
  norv::ui::RateMeter rate_;  // of the download's bytes, for the status bar
};

// The one window, set when it is created.
extern TupdFrm* updFrm;

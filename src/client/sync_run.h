#pragma once
// The synchronisation run: brings the program folder into line with the file list that the
// server publishes for its current version. It lists and hashes the folder (through the
// reporter), asks the server for its version and list, compares the two, deletes what
// vanished and fetches what is new or changed, reporting every step. It shows no box and
// ends no process: how the run ended comes back as its closing line.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/comparison_table.h"
#include "client/run_reporter.h"
#include "client/staged_leftovers.h"
#include "http/http_client.h"

namespace norv {

class HeadStart;
class KeptLists;
class ReleaseMemory;
namespace http {
class HttpClient;
}
namespace platform {
class ContainedFolder;
}

struct SyncSettings {
  std::string base;        // the server folder to use; "" ends the run at once
  std::string update_url;  // the configured server folder, named when it cannot be reached
  std::string folder;      // the program folder, ending in the separator
  std::string self;        // the running updater, which the run never replaces or deletes
  http::HttpClient* http = nullptr;  // the connection that the run's requests share
  HeadStart* head_start = nullptr;   // what was fetched while the run waited, if anything
  const ReleaseMemory* memory = nullptr;  // the highest signed releases installed here
  const KeptLists* kept_lists = nullptr;  // the server lists of earlier runs, for a 304
  // Further server folders with the same releases, tried in turn when one fails.
  std::vector<std::string> mirrors;
};

// How a run ended, for a caller that tells scripts by its exit code.
enum class RunResult {
  kDone,         // installed, or nothing to do
  kFailed,       // the program folder could not be read
  kConfig,       // no update address, or a setting that cannot be used
  kUnreachable,  // the server could not be reached or did not answer as asked
  kRefused,      // the server's answer was refused (signature, an older release, damage)
  kIncomplete,   // files did not arrive or could not take their places: nothing changed
  kCancelled,    // the user stopped it
};

struct SyncOutcome {
  std::string closing;     // the run's last line
  bool cancelled = false;  // the user stopped it
  RunResult result = RunResult::kDone;
};

class SynchronisationRun {
 public:
  SynchronisationRun(RunReporter& reporter, SyncSettings settings);
  ~SynchronisationRun();
  SynchronisationRun(const SynchronisationRun&) = delete;
  SynchronisationRun& operator=(const SynchronisationRun&) = delete;

  // Runs every step. A stop by the user and an unreachable server end it with their
  // closing lines; any other error the run cannot go on from is thrown.
  SyncOutcome Run();

 private:
  std::string ManifestPath() const;
  // How the run ended and its closing line, always set together.
  void End(RunResult result, std::string closing);
  RunResult result_ = RunResult::kDone;
  // A step that returns false has ended the run and set its closing line.
  void Steps();
  bool TakeAddresses();
  bool AcceptRelease(const ServerVersions& server);
  void Installed();
  // `past_caches`: asked with "no-cache" from the start; on return, whether it was.
  bool FetchServerManifest(const std::string& address, bool& past_caches);
  bool LoadServerManifest();
  // The list from the server, or from the mirrors after it when it fails or is refused.
  bool LoadServerManifestFromAnyServer();
  // Goes on with the next mirror, saying why; false when there is none.
  bool NextServer(const std::string& why);
  bool TakeServerManifest(const std::string& address, bool final);
  bool Refuse(const std::string& address, const std::string& why);
  void CreateFolders();
  void PlanRemovals();
  void DownloadChangedFiles();
  bool Switch(std::vector<std::pair<std::string, StagedBody>> bodies);
  void Completed(int not_updated);

  RunReporter& reporter_;
  SyncSettings settings_;
  std::string version_;  // the server's current version
  std::string public_key_;  // the publisher's key of updconf.ini ("" : releases are not signed)
  int64_t manifest_limit_;  // the most of the server's list that is taken in
  ComparisonTable local_, remote_;
  std::vector<std::string> dirs_;  // DIRS of the server's list
  http::ResponseValidators list_validators_;  // the server's, for the list just fetched
  std::string list_kept_file_;  // the list just fetched is the copy kept there (a 304)
  std::vector<std::string> removals_;  // files the new release does not have
  int not_deleted_ = 0;
  bool pass_started_ = false;  // the list was checked and its files are being fetched
  bool completed_ = false;     // the installation is the server's release now
  // Verified downloads that an earlier run left, for this one to take.
  StagedLeftovers leftovers_;
  std::string closing_;
  // The program folder: every write, rename, new folder and deletion of the run goes
  // through it, so that no link inside the folder leads out.
  std::unique_ptr<platform::ContainedFolder> disk_;
};

}  // namespace norv

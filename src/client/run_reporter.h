#pragma once
// How the update engine reports to whoever runs it (the window's logic, or a test): log
// lines, the two progress bars, the download's totals, a chance to keep the window alive (and to stop), a
// connection error to show, and the two things the engine asks for: the local manifest
// and the server's current version. The engine decides nothing about boxes or the
// process: a failure returns, or throws, to the caller.
#include <cstdint>
#include <string>

#include "client/comparison_table.h"
#include "client/run_errors.h"
#include "client/version_query.h"

namespace norv {

enum class RunBar { kTotal, kFile };

// The download pass as a whole. Bytes are counted by the sizes in the server's list: a file
// settled (verified, failed or refused) counts whole, one in transfer by what has arrived,
// and one the list gives no size for not at all, so `bytes_done` never passes `bytes`.
struct RunProgress {
  int64_t files_done = 0;  // settled, in the list's order
  int64_t files = 0;       // to fetch
  // The bytes that come over the network: the list's sizes of the files to fetch, less
  // what is at hand already (a part kept from a cut transfer, a body an earlier run left)
  // and, once a changed large file is planned, what its old copy gives.
  int64_t bytes_done = 0;
  int64_t bytes = 0;
  std::string file;        // the file the log waits for, as the list names it; "" past the last
};

class RunReporter {
 public:
  virtual ~RunReporter() = default;
  virtual void Log(const std::string& line) = 0;
  // A line with the system's or a library's own words on its cause, for the run log only.
  virtual void LogWithDetail(const std::string& line, const std::string&) { Log(line); }
  virtual void SetBarMax(RunBar bar, int64_t max) = 0;
  virtual void SetBarPosition(RunBar bar, int64_t position) = 0;
  // Several times a second while files download, and whenever one is settled.
  virtual void Progress(const RunProgress&) {}
  // Lets the window handle its messages while a long step works; throws RunCancelled once
  // the user has asked to close it.
  virtual void KeepAlive() = 0;
  // A transfer failed on its way (no server, a cut connection): `error` says how.
  virtual void ConnectionError(const std::string& error) = 0;
  // A fact for the run log alone: nothing is shown.
  virtual void Note(const std::string&) {}
  virtual void ConnectionErrorWithDetail(const std::string& error, const std::string&) {
    ConnectionError(error);
  }
  // Lists and hashes the program folder into `local`: one row per file that the folder's
  // manifest would list (name, digest, size), in its order. Nothing is written.
  virtual void MakeLocalManifest(ComparisonTable& local) = 0;
  // The server's versions (the descriptor); throws ServerUnreachable.
  virtual ServerVersions ServerRelease() = 0;
};

// Empties the file bar when a download is over, however it ended.
class FileBarReset {
 public:
  explicit FileBarReset(RunReporter& reporter) : reporter_(reporter) {}
  ~FileBarReset() {
    reporter_.SetBarPosition(RunBar::kFile, 0);
    reporter_.SetBarMax(RunBar::kFile, 0);
  }
  FileBarReset(const FileBarReset&) = delete;
  FileBarReset& operator=(const FileBarReset&) = delete;

 private:
  RunReporter& reporter_;
};

}  // namespace norv

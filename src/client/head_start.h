#pragma once
// While an unattended update waits for the main application to close, the network is
// idle. The head start uses that time: on a thread of its own it fetches the server's file
// list and the files that the program folder does not have at all, each into a temporary
// file of the program folder, verified against the list's digest. The run then takes what
// it can use:
//  - the list, instead of asking for it again;
//  - a file the run has to download, when the head start has it (or is fetching it) under
//    the same name, digest and size as in the list the run has checked.
// The head start decides nothing and shows nothing: it writes no log line, shows no error
// and replaces no file. What it fetched from a list that the run later refuses is never
// used, and whatever the run does not take is removed with the object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/kept_list.h"
#include "client/row_download.h"
#include "client/staged_download.h"
#include "client/staged_leftovers.h"
#include "http/http_client.h"
#include "platform/contained_folder.h"
#include "platform/temp_file.h"

namespace norv {

class HeadStart {
 public:
  // `base`: the server folder, ending in "/"; `version`: its current version; `folder`: the
  // program folder, ending in the separator. Lists what an earlier run left in the folder
  // first (the temporary files made here have the same kind of names). With the
  // publisher's key in updconf.ini, no file is fetched unless the list's signature holds.
  // `manifest_limit`: the most of the list taken in (the size a signed descriptor tells).
  // With `kept`, the list is asked for with the validators of the copy kept for `base`, and
  // that copy is taken when the server answers 304.
  HeadStart(const std::string& base, const std::string& version, std::string folder,
            int64_t manifest_limit = kManifestLimit, const KeptLists* kept = nullptr);
  // Abandons the transfers in flight (within about a second) and removes every temporary
  // file that was not committed.
  ~HeadStart();
  HeadStart(const HeadStart&) = delete;
  HeadStart& operator=(const HeadStart&) = delete;

  // The list fetched from `address` (status 200, or 304 for the kept copy, within the
  // limits), once; nothing when it was another address, could not be fetched or is too
  // large to be fetched here. Its file stays until the object goes. A transfer still under way is
  // abandoned (nothing: the run asks by itself, so a server that stalls never holds it
  // twice as long); once the list has arrived, this waits for the files to be chosen,
  // calling `tick` about every 100 ms (what `tick` throws passes out).
  struct FetchedList {
    std::string path;                     // the file that holds it
    http::ResponseValidators validators;  // the server's, for the next conditional request
    std::string kept_file;  // the server answered 304: the copy kept there was taken
  };
  std::optional<FetchedList> TakeManifest(const std::string& address,
                                          const std::function<void()>& tick);
  // The verified downloads that an earlier run left, listed before any file was fetched
  // here (blocks until then); once.
  StagedLeftovers TakeLeftovers();
  // The verified downloads that the run did not take stay on the disk for a later run.
  void KeepVerified();

  // No file transfer starts after this; the ones in flight go on.
  void StopFetching();
  // After StopFetching: the head start's download of `name`, when it has been started with
  // this digest (letter case ignored) and size; nullptr otherwise. A download that fails
  // here is worth another try by the run (the head start keeps no reason).
  std::unique_ptr<RowDownload> Claim(const std::string& name, const std::string& md5,
                                     int64_t size);
  // Wakes when a download ends, or after `milliseconds`.
  void WaitForChange(int milliseconds);
  // The clients that fetched ahead, with their connections, for the run's transfers.
  http::ClientPool& Clients() { return pool_; }

  // Downloads made only while there is time: a list larger than this is left to the run,
  // and no more than this many files are fetched ahead.
  static constexpr int64_t kManifestLimit = int64_t{32} << 20;
  static constexpr size_t kMaxFiles = 4096;

 private:
  class Claimed;
  struct Entry {
    std::string name, md5;
    int64_t size = 0;
    std::unique_ptr<StagedFile> staged;
    bool ended = false;  // guarded by mutex_
    bool verified = false;
  };

  void Work();
  void FetchManifest();
  void ChooseFiles(const std::string& manifest_path);
  void FetchFiles();

  const std::string base_, version_;
  const std::string manifest_address_;
  const std::string manifest_path_;  // the list's path in the release, which its signature binds
  const int64_t manifest_limit_;
  const std::string public_key_;
  const KeptLists* const kept_;
  std::unique_ptr<platform::ContainedFolder> disk_;
  http::ClientPool pool_;
  http::ParallelGet parallel_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool leftovers_listed_ = false;
  std::unordered_set<int64_t> leftover_sizes_;  // the thread's own copy
  StagedLeftovers leftovers_;
  bool manifest_received_ = false;  // the transfer of the list has ended, one way or another
  bool manifest_abandoned_ = false;
  bool manifest_done_ = false;
  bool manifest_taken_ = false;
  // The list as received, in the temporary folder: a large list is not held in memory.
  std::unique_ptr<platform::TempFile> manifest_;
  http::ResponseValidators manifest_validators_;
  std::string manifest_kept_file_;  // the list is the kept copy in this file
  bool stopped_ = false;
  size_t started_ = 0;  // entries_[0, started_) were started (known once stopped_)
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
  std::thread thread_;
};

}  // namespace norv

#include "client/head_start.h"

#include <algorithm>
#include <chrono>

#include "client/download_limits.h"
#include "common/etc_func.h"
#include "common/manifest_names.h"
#include "common/release_layout.h"
#include "common/release_signature.h"
#include "config/updconf.h"
#include "base/ascii.h"
#include "base/system_files.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "xml/manifest_reader.h"

namespace norv {
namespace {

struct Abandoned {};

}  // namespace

HeadStart::HeadStart(const std::string& base, const std::string& version, std::string folder,
                     int64_t manifest_limit, const KeptLists* kept)
    : base_(base),
      version_(version),
      manifest_address_(ReleaseManifestAddress(base, version)),
      manifest_path_(ManifestReleasePath(version)),
      manifest_limit_(std::min(manifest_limit, kManifestLimit)),
      public_key_(ConfigPublicKey()),
      kept_(kept),
      disk_(std::make_unique<platform::ContainedFolder>(folder)) {
  parallel_.UseClients(pool_);
  thread_ = std::thread([this] { Work(); });
}

HeadStart::~HeadStart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  parallel_.StopStarting();
  thread_.join();
}

void HeadStart::Work() {
  StagedLeftovers leftovers;
  try {
    leftovers = StagedLeftovers::Collect(disk_->Root());
  } catch (...) {
  }
  for (int64_t size : leftovers.Sizes()) leftover_sizes_.insert(size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leftovers_ = std::move(leftovers);
    leftovers_listed_ = true;
    changed_.notify_all();
  }
  FetchManifest();
  FetchFiles();
}

class TempFileSink : public http::Sink {
 public:
  explicit TempFileSink(platform::TempFile& file) : file_(file) {}
  void Write(const char* data, size_t size) override { file_.file().Write(data, size); }

 private:
  platform::TempFile& file_;
};

void HeadStart::FetchManifest() {
  std::unique_ptr<platform::TempFile> file;
  std::string bytes;
  http::ResponseValidators validators;
  std::string kept_file;
  try {
    file = std::make_unique<platform::TempFile>("UPDATE", ".XML");
    TempFileSink sink(*file);
    http::RequestOptions options;
    options.max_body_bytes = manifest_limit_;
    options.deadline_seconds = kManifestDeadlineSeconds;
    options.validators_out = &validators;
    const std::optional<KeptList> kept = kept_ ? kept_->Find(base_, manifest_address_, manifest_limit_)
                                               : std::nullopt;
    if (kept) {
      options.if_none_match = kept->validators.etag;
      options.if_modified_since = kept->validators.last_modified;
    }
    std::unique_ptr<http::HttpClient> client = pool_.Take();
    struct Received {
      HeadStart& head;
      ~Received() {
        std::lock_guard<std::mutex> lock(head.mutex_);
        head.manifest_received_ = true;
      }
    };
    int status = 0;
    {
      const Received received{*this};
      status = client->Get(
          manifest_address_, sink,
          [this](int64_t, int64_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_ || manifest_abandoned_) throw Abandoned{};
          },
          options);
    }
    if (status == 304 && kept) {
      KeptLists::Copy(*kept, sink);  // a copy changed meanwhile throws: the run asks itself
      kept_file = kept->file;
      status = 200;
    }
    if (status == 200) {
      file->file().Close();
      // Nothing is fetched from a list that the publisher did not sign. Its check takes the
      // bytes whole; the list itself is read as it streams from the disk.
      if (!public_key_.empty()) bytes = platform::ReadWholeFile(file->path());
      if (!public_key_.empty() &&
          !ReleaseSignatureProblem(public_key_, manifest_address_, manifest_path_, bytes,
                                   *client).empty()) {
        file.reset();
        // A kept copy that the signature does not cover is never asked with again.
        if (!kept_file.empty()) kept_->Forget(base_);
      }
      std::string().swap(bytes);
    } else {
      file.reset();
    }
    pool_.Give(std::move(client));
  } catch (...) {
    file.reset();  // the run asks again and reports what goes wrong
  }
  if (file) {
    try {
      ChooseFiles(file->path());
    } catch (...) {
      // Nothing fetched ahead; the run downloads everything itself.
    }
  }
  // Gone before the run reads the list itself: the two copies never meet in memory.
  std::string().swap(bytes);
  platform::ReleaseFreedMemory();
  std::lock_guard<std::mutex> lock(mutex_);
  manifest_ = std::move(file);
  manifest_validators_ = validators;
  manifest_kept_file_ = kept_file;
  manifest_done_ = true;
  changed_.notify_all();
}

// The files of the list that the folder does not have at all, and that no earlier run left
// with the same size: whatever is decided after the wait, each of them is to be downloaded. (A file that exists is left to the run: only its
// digest, taken once the application has closed, tells whether it changed.)
void HeadStart::ChooseFiles(const std::string& manifest_path) {
  std::vector<Entry> chosen;
  std::unordered_map<std::string, size_t> names;
  const std::string& root = disk_->Root();
  const auto on_entry = [&](const xml::ManifestEntry& entry) {
    if (chosen.size() == kMaxFiles || !entry.name || !entry.md5 || !entry.size) return;
    Entry e;
    if (!ParseManifestSize(*entry.size, e.size)) return;
    e.name = *entry.name;
    if (!IsSafeWireName(e.name, false) || !ClientCanHoldName(e.name, false)) return;
    const std::string local = root + FromWireName(e.name);
    if (platform::FileExists(local) || platform::DirectoryExists(local)) return;
    // Probably arrived already in an earlier run: the run takes it from there.
    if (leftover_sizes_.count(e.size)) return;
    if (!names.emplace(e.name, chosen.size()).second) return;  // listed twice: fetched once
    e.md5 = *entry.md5;
    chosen.push_back(std::move(e));
  };
  xml::ManifestShape shape;
  platform::InputFile in(manifest_path);
  if (!xml::ReadManifestFrom([&](char* buffer, size_t size) { return in.Read(buffer, size); }, on_entry, shape))
    return;
  // Only what leaves room for the run: a disk filled ahead would fail it before it starts.
  int64_t total = 0;
  for (const Entry& e : chosen) total += std::max<int64_t>(e.size, 0);
  const int64_t free = platform::FreeDiskSpace(root);
  if (free >= 0 && total > free / 2) return;

  const bool flush_together = platform::ContainedFolder::SyncsInBatches();
  for (Entry& e : chosen) {
    StagedFetch fetch{ReleaseFileAddress(base_, version_, e.name), root + FromWireName(e.name), e.size, e.md5,
                      disk_.get(), FileSizeLimit(e.size), 0, flush_together, /*staged_at_root=*/true};
    // A cut transfer keeps its part: the run goes on from it.
    fetch.resumable = !e.md5.empty() && e.size > 0;
    e.staged = std::make_unique<StagedFile>(std::move(fetch));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(chosen);
  by_name_ = std::move(names);
}

void HeadStart::FetchFiles() {
  std::vector<http::Transfer> transfers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || stopped_) return;
    for (size_t i = 0; i < entries_.size(); ++i) {
      http::Transfer& t = transfers.emplace_back();
      t.url = entries_[i].staged->fetch().address;
      t.sink = entries_[i].staged.get();
      t.finish = [this, i](int status) {
        entries_[i].verified = entries_[i].staged->Finish(status) == FetchOutcome::kReplaced;
      };
      t.done = [this, i](int, std::exception_ptr error) {
        if (error) EndStaged(*entries_[i].staged, error);  // the transfer has ended: its sink is free
        std::lock_guard<std::mutex> lock(mutex_);
        if (error) entries_[i].verified = false;
        entries_[i].ended = true;
        changed_.notify_all();
      };
    }
  }
  try {
    parallel_.Run(std::move(transfers), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) throw Abandoned{};
    });
  } catch (...) {
    // Abandoned, or a transfer thread could not start: what has not ended is not used.
  }
}

std::optional<HeadStart::FetchedList> HeadStart::TakeManifest(const std::string& address,
                                                              const std::function<void()>& tick) {
  if (address != manifest_address_) return std::nullopt;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!manifest_received_) {
        manifest_abandoned_ = true;
        return std::nullopt;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return manifest_done_; });
      if (manifest_done_) {
        if (!manifest_ || manifest_taken_) return std::nullopt;
        manifest_taken_ = true;
        return FetchedList{manifest_->path(), manifest_validators_, manifest_kept_file_};
      }
    }
    if (tick) tick();
  }
}

StagedLeftovers HeadStart::TakeLeftovers() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return leftovers_listed_; });
  return std::move(leftovers_);
}

void HeadStart::KeepVerified() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_)
    if (e.staged) e.staged->Keep();
}

void HeadStart::StopFetching() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  started_ = parallel_.StopStarting();
}

// A download of the head start, as the run's download pass sees it.
class HeadStart::Claimed : public RowDownload {
 public:
  Claimed(HeadStart& head, size_t index) : head_(head), index_(index) {}
  bool Ended() const override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return entry().ended;
  }
  int64_t Received() const override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return entry().staged->Received();
  }
  int64_t NetworkBytes(int64_t listed) const override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return NetworkBytesOf(*entry().staged, listed);
  }
  int64_t NetworkReceived() const override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return entry().staged->Transferred();
  }
  bool Verified() const override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return entry().ended && entry().verified;
  }
  StagedBody HandOver() override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return head_.entries_[index_].staged->HandOver();
  }
  void Keep() override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    head_.entries_[index_].staged->Keep();
  }
  bool WorthAnotherTry() const override { return true; }
  std::optional<PartialBody> TakePart() override {
    std::lock_guard<std::mutex> lock(head_.mutex_);
    return head_.entries_[index_].staged->GivePart();
  }

 private:
  const Entry& entry() const { return head_.entries_[index_]; }
  HeadStart& head_;
  size_t index_;
};

std::unique_ptr<RowDownload> HeadStart::Claim(const std::string& name, const std::string& md5,
                                              int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) return nullptr;
  const auto found = by_name_.find(name);
  if (found == by_name_.end() || found->second >= started_) return nullptr;
  const Entry& e = entries_[found->second];
  if (e.size != size || !EqualsIgnoringAsciiCase(e.md5, md5)) return nullptr;
  return std::make_unique<Claimed>(*this, found->second);
}

void HeadStart::WaitForChange(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(milliseconds));
}

}  // namespace norv

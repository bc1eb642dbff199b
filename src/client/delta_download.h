#pragma once
// A changed large file of the download pass brought from its old copy plus parts of the new
// one (client/block_delta.h), over HTTP: the file's block index fetched (checked by its
// signature when the release is signed), the old copy planned against it, the new file
// built into the row's own temporary file with the missing parts asked for by Range, a few
// of them in flight at once. Any trouble leaves the row to the usual whole-file transfer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/block_delta.h"
#include "client/row_download.h"
#include "common/md5.h"
#include "platform/file_identity.h"
#include "http/http_client.h"

namespace norv {

// Whether a file is worth asking the index of: the new file (by the list) and the old copy
// at `old_path` are both large enough for the publisher to have written one.
bool WorthBlockIndex(int64_t new_size, const std::string& old_path);

struct BlockIndexRequest {
  std::string address;       // BlockIndexAddress
  std::string release_path;  // BlockIndexReleasePath, which its signature binds
  int64_t file_size = 0;     // of the file it describes, by the list
};

struct BlockIndexAnswer {
  bool received = false;
  std::string bytes;      // when received: the index, its signature checked
  std::string why;        // when not: why, for the line that says the file comes whole
  std::string detail;     // the library's or the check's own words ("" if none)
};

// The indexes fetched together (each capped by BlockIndexSizeLimit) and, with
// `public_key`, checked by their signatures. `tick` runs on this thread meanwhile.
std::vector<BlockIndexAnswer> FetchBlockIndexes(const std::vector<BlockIndexRequest>& requests,
                                                const std::string& public_key, const std::function<void()>& tick);

// The parts of one file by HTTP Range. The ranges a plan needs are known before the build
// starts: they are fetched ahead, in pieces of at most `piece_bytes`, `parallel` at a time
// on connections of their own, and never more than `parallel` pieces wait for the builder
// (which takes them in order). A range asked for out of that order is fetched directly.
class HttpRangeSource : public RangeSource {
 public:
  static constexpr int kParallel = 4;
  static constexpr int64_t kPieceBytes = int64_t{4} << 20;

  HttpRangeSource(std::string address, const std::vector<ByteRange>& ranges, const std::atomic<bool>& stop,
                  int parallel = kParallel, int64_t piece_bytes = kPieceBytes);
  ~HttpRangeSource() override;
  HttpRangeSource(const HttpRangeSource&) = delete;
  HttpRangeSource& operator=(const HttpRangeSource&) = delete;

  std::string Fetch(int64_t first, int64_t last, const RangeReceiver& receive) override;

 private:
  struct Piece {
    int64_t first = 0, last = 0;
    std::string data;
    std::string problem;
    bool done = false;
  };
  void Work();
  std::string FetchPiece(http::HttpClient& client, int64_t first, int64_t last, const RangeReceiver& receive);

  const std::string address_;
  const std::atomic<bool>& stop_;
  const size_t parallel_;
  std::vector<Piece> pieces_;
  std::vector<size_t> range_pieces_;  // where each range's pieces start, and the end
  std::vector<ByteRange> ranges_;
  size_t next_range_ = 0;  // the range the builder is expected to ask for next
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t taken_ = 0;     // pieces a worker has started
  size_t consumed_ = 0;  // pieces handed to the builder (their bytes freed)
  bool failed_ = false;  // a piece failed: nothing more is started
  std::string first_problem_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<http::HttpClient> direct_;
  std::vector<std::thread> workers_;
};

// What the digest cache knows of the old copy: its state then, and the digest's checkpoints
// on the way through it (none when it knows nothing).
struct OldCopyDigest {
  std::optional<platform::FileFacts> facts;
  std::vector<TMD5Checkpoint> points;
};

// The row of the pass built from blocks. Holds the row's own download (its temporary file),
// which gets the new file when the build succeeds, and goes back to the pass for the
// whole-file transfer when it does not.
class DeltaDownload : public RowDownload {
 public:
  DeltaDownload(std::unique_ptr<OwnDownload> own, std::string index, std::string old_path, OldCopyDigest old = {});

  // On the delta thread: plans and builds; Ended afterwards.
  void Build(const std::atomic<bool>& stop);
  // After Ended: the new file is built and verified.
  bool Built() const { return result_.built; }
  // After Ended: what the build did, or why the whole file is to be fetched.
  const DeltaResult& Result() const { return result_; }
  // After Ended, not built: the row's own download, its temporary file emptied, for the
  // whole-file transfer.
  std::unique_ptr<OwnDownload> GiveBack() {
    if (own_) own_->staged().DigestFrom(std::nullopt);  // the whole body is digested from its start
    return std::move(own_);
  }

  bool Ended() const override { return ended_.load(std::memory_order_acquire); }
  int64_t Received() const override { return own_ ? own_->Received() : 0; }
  // The ranges of the plan, once it is made (the whole file until then).
  int64_t NetworkBytes(int64_t listed) const override {
    const int64_t planned = planned_.load(std::memory_order_relaxed);
    return planned >= 0 ? planned : listed;
  }
  int64_t NetworkReceived() const override { return from_server_.load(std::memory_order_relaxed); }
  bool Verified() const override { return Ended() && own_ && own_->Verified(); }
  std::exception_ptr Error() const override { return own_ ? own_->Error() : nullptr; }
  std::string FailureReason() const override { return own_ ? own_->FailureReason() : std::string(); }
  StagedBody HandOver() override { return own_->HandOver(); }
  void Keep() override {
    if (own_) own_->Keep();
  }

 private:
  std::unique_ptr<OwnDownload> own_;
  const std::string index_;
  const std::string old_path_;
  const OldCopyDigest old_;
  DeltaResult result_;
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> planned_{-1};      // bytes the plan fetches
  std::atomic<int64_t> from_server_{0};   // of them, received so far
};

// Builds the pass's delta rows one after another, in the list's order, on a thread of its
// own beside the pass's transfers. Stops (and waits for the thread) when it goes.
class DeltaWorker {
 public:
  explicit DeltaWorker(std::vector<DeltaDownload*> rows);
  ~DeltaWorker();
  DeltaWorker(const DeltaWorker&) = delete;
  DeltaWorker& operator=(const DeltaWorker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "Файл <name> собран из прежней копии: N байт взято из неё, M байт загружено с сервера".
std::string BuiltFromOldLine(const std::string& name, const DeltaResult& result);

}  // namespace norv

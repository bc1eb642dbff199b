#include "client/delta_download.h"

#include <algorithm>
#include <chrono>

#include "common/block_index.h"
#include "common/release_signature.h"
#include "platform/file_identity.h"
#include "platform/fs.h"

namespace norv {
namespace {

constexpr const char* kNoIndex = "на сервере нет указателя блоков этого файла";
constexpr const char* kStoppedWhole = "сборка файла из частей прервана";

// Thrown out of the sink or the progress callback to break off a request; FetchPiece turns it into
// a text.
struct Stopped {};

// A part of the new file as it arrives. Anything but 206 (checked by the client against the
// range asked for) is no part: the server sends the whole file or an error page instead.
class RangeSink : public http::Sink {
 public:
  RangeSink(const RangeReceiver& receive, const std::function<bool()>& abandoned)
      : receive_(receive), abandoned_(abandoned) {}
  void Start(const http::ResponseStart& start) override {
    if (start.status != 206) throw NotAPart{start.status};
  }
  void Write(const char* data, size_t size) override {
    if (abandoned_()) throw Stopped{};
    if (!receive_(data, size)) throw Enough{};
  }
  struct NotAPart {
    int status;
  };
  struct Enough {};

 private:
  // Held by reference: the receiver and the predicate must outlive the sink, as they do in
  // FetchPiece.
  const RangeReceiver& receive_;
  const std::function<bool()>& abandoned_;
};

class IndexSink : public http::Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Counts what the builder takes from the server, for the run's totals.
class CountingSource : public RangeSource {
 public:
  CountingSource(RangeSource& source, std::atomic<int64_t>& count) : source_(source), count_(count) {}
  std::string Fetch(int64_t first, int64_t last, const RangeReceiver& receive) override {
    return source_.Fetch(first, last, [&](const char* data, size_t size) {
      if (!receive(data, size)) return false;
      count_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
      return true;
    });
  }

 private:
  RangeSource& source_;
  std::atomic<int64_t>& count_;
};

std::string WithDetail(const http::HttpError& e) {
  return e.reason() + (e.detail().empty() ? "" : "; " + e.detail());
}

}  // namespace

bool WorthBlockIndex(int64_t new_size, const std::string& old_path) {
  // The listed size is judged first, so a small file costs no look at the disk.
  if (new_size < kBlockIndexThreshold || BlockIndexSizeLimit(new_size) == 0) return false;
  return platform::FileExists(old_path) && platform::FileSize(old_path) >= kBlockIndexThreshold;
}

// Answers keep the order of the requests. A failed transfer or a refused signature is told in the
// answer's `why`, so one bad index does not spoil the others.
std::vector<BlockIndexAnswer> FetchBlockIndexes(const std::vector<BlockIndexRequest>& requests,
                                                const std::string& public_key, const std::function<void()>& tick) {
  std::vector<BlockIndexAnswer> answers(requests.size());
  if (requests.empty()) return answers;
  // Made at full size before the transfers take pointers to its elements; growing it later would
  // leave them dangling.
  std::vector<IndexSink> sinks(requests.size());
  std::vector<http::Transfer> transfers;
  for (size_t i = 0; i < requests.size(); ++i) {
    http::Transfer& t = transfers.emplace_back();
    t.url = requests[i].address;
    t.sink = &sinks[i];
    t.options.max_body_bytes = static_cast<int64_t>(BlockIndexSizeLimit(requests[i].file_size));
    // `i` is captured by value because the loop goes on changing it, while answers and sinks are
    // shared by reference and outlive the run.
    t.done = [&answers, &sinks, i](int status, std::exception_ptr error) {
      BlockIndexAnswer& answer = answers[i];
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const http::HttpError& e) {
          answer.why = e.kind() == http::HttpErrorKind::kTooLarge
                           ? "указатель блоков длиннее, чем может быть у такого файла"
                           : "не удалось получить указатель блоков: " + e.reason();
          answer.detail = e.detail();
        } catch (const std::exception& e) {
          answer.why = "не удалось получить указатель блоков";
          answer.detail = e.what();
        }
        return;
      }
      if (status == 404) {
        answer.why = kNoIndex;  // a release made before indexes, or none for this file
        return;
      }
      if (status != 200) {
        answer.why = "сервер ответил на запрос указателя блоков с кодом " + std::to_string(status);
        return;
      }
      answer.received = true;
      answer.bytes = std::move(sinks[i].bytes);
    };
  }
  http::ParallelGet parallel;
  parallel.Run(std::move(transfers), tick);
  // With an empty key the answers go back as they were received.
  if (public_key.empty()) return answers;
  std::unique_ptr<http::HttpClient> client = http::CreateHttpClient();
  for (size_t i = 0; i < requests.size(); ++i) {
    BlockIndexAnswer& answer = answers[i];
    if (!answer.received) continue;
    // Run has returned by now, so the checks, made one after another on this thread, call tick
    // themselves.
    if (tick) tick();
    const std::string problem =
        ReleaseSignatureProblem(public_key, requests[i].address, requests[i].release_path, answer.bytes, *client);
    if (problem.empty()) continue;
    // Turned into the same shape as a failed fetch, so the caller has a single flag to look at.
    answer.received = false;
    answer.bytes.clear();
    answer.why = "подпись указателя блоков не подтверждена";
    answer.detail = problem;
  }
  return answers;
}

// Cuts the ranges into pieces. With pieces of 4,194,304 bytes the range 0-9,999,999 becomes
// 0-4,194,303, 4,194,304-8,388,607 and 8,388,608-9,999,999, and range_pieces_ holds 0 and 3.
// piece_bytes must be positive for the loop to advance.
HttpRangeSource::HttpRangeSource(std::string address, const std::vector<ByteRange>& ranges,
                                 const std::atomic<bool>& stop, int parallel, int64_t piece_bytes)
    : address_(std::move(address)), stop_(stop), parallel_(static_cast<size_t>(std::max(parallel, 1))), ranges_(ranges) {
  for (const ByteRange& range : ranges_) {
    range_pieces_.push_back(pieces_.size());
    for (int64_t first = range.first; first <= range.last; first += piece_bytes) {
      Piece& piece = pieces_.emplace_back();
      piece.first = first;
      piece.last = std::min(range.last, first + piece_bytes - 1);
    }
  }
  // The closing entry lets Fetch read the end of the last range like that of the others.
  range_pieces_.push_back(pieces_.size());
  const size_t workers = std::min(parallel_, pieces_.size());
  // Started last, when pieces_ has its final size: from here on its elements change but never
  // move.
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

HttpRangeSource::~HttpRangeSource() {
  {
    // closing_ is atomic, yet it is set under the mutex: otherwise a worker that had just tested
    // its wait condition could miss the notification, sleep on and block the join.
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_.store(true, std::memory_order_relaxed);
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// A worker's loop: claim the next piece under the lock, fetch it without the lock, publish it
// under the lock and wake the others.
void HttpRangeSource::Work() {
  std::unique_ptr<http::HttpClient> client;
  for (;;) {
    size_t at;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] {
        // The window that bounds memory. With parallel_ 4 and nothing consumed, pieces 0 to 3 may
        // start; piece 4 waits until piece 0 has been handed over.
        return closing_ || failed_ || taken_ == pieces_.size() || taken_ < consumed_ + parallel_;
      });
      if (closing_ || failed_ || taken_ == pieces_.size()) return;
      at = taken_++;
    }
    // Made at the first piece and kept for the later ones; a worker that never gets a piece
    // creates none.
    if (!client) client = http::CreateHttpClient();
    std::string data;
    std::string problem;
    {
      // The piece is fetched into its own buffer; its place in pieces_ is not touched meanwhile.
      int64_t first, last;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        first = pieces_[at].first;
        last = pieces_[at].last;
      }
      data.reserve(static_cast<size_t>(last - first + 1));
      const RangeReceiver collect = [&data](const char* bytes, size_t size) {
        data.append(bytes, size);
        return true;
      };
      problem = FetchPiece(*client, first, last, collect);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      Piece& piece = pieces_[at];
      piece.data = std::move(data);
      piece.problem = std::move(problem);
      piece.done = true;
      // The first failure alone is remembered: Fetch reports it for pieces that were never started
      // because of it.
      if (!piece.problem.empty() && !failed_) {
        failed_ = true;
        first_problem_ = piece.problem;
      }
    }
    changed_.notify_all();
  }
}

// Returns an empty string on success, otherwise the reason in words. Workers call it with a
// collecting receiver, Fetch with the builder's own when the range is out of plan.
std::string HttpRangeSource::FetchPiece(http::HttpClient& client, int64_t first, int64_t last,
                                        const RangeReceiver& receive) {
  const std::string bytes = std::to_string(first) + "-" + std::to_string(last);
  http::RequestOptions options;
  options.range_first = first;
  options.range_last = last;
  // No body limit: a 200 (the whole file) is told by its status in Start, and a part longer
  // than asked for is stopped by the builder's count.
  // The run stopped, or the builder is gone (a piece in flight is not waited for).
  const std::function<bool()> abandoned = [this] {
    return stop_.load(std::memory_order_relaxed) || closing_.load(std::memory_order_relaxed);
  };
  RangeSink sink(receive, abandoned);
  // The sink looks at the flags when bytes arrive; this looks at them whenever progress is
  // reported.
  const auto progress = [&abandoned](int64_t, int64_t) {
    if (abandoned()) throw Stopped{};
  };
  try {
    const int status = client.Get(address_, sink, progress, options);
    if (status != 206) return "сервер ответил на запрос байтов " + bytes + " с кодом " + std::to_string(status);
    return {};
  } catch (const RangeSink::NotAPart& answer) {
    return "сервер ответил на запрос байтов " + bytes + " с кодом " + std::to_string(answer.status);
  } catch (const RangeSink::Enough&) {
    return {};  // the builder has what it takes from this range
  } catch (const Stopped&) {
    return kStoppedWhole;
  } catch (const http::HttpError& e) {
    return "байты " + bytes + ": " + WithDetail(e);
  }
}

std::string HttpRangeSource::Fetch(int64_t first, int64_t last, const RangeReceiver& receive) {
  // Both ends must match exactly. A range fetched directly leaves next_range_ alone, so the
  // planned one can still be asked for afterwards. Only the builder's thread uses next_range_,
  // hence no lock.
  if (next_range_ >= ranges_.size() || ranges_[next_range_].first != first || ranges_[next_range_].last != last) {
    // Not the plan's next range: asked for as it is, on this thread.
    if (!direct_) direct_ = http::CreateHttpClient();
    return FetchPiece(*direct_, first, last, receive);
  }
  const size_t end = range_pieces_[next_range_ + 1];
  for (size_t at = range_pieces_[next_range_]; at < end; ++at) {
    std::string data;
    {
      // A piece already started is waited for even after another has failed, since its worker
      // still marks it done.
      std::unique_lock<std::mutex> lock(mutex_);
      // A piece that failed stops the workers: one never started then waits for nothing.
      // The stop flag is set by no one who could wake this wait: it is looked at now and then.
      while (!pieces_[at].done && !(failed_ && at >= taken_) && !stop_.load(std::memory_order_relaxed))
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      if (!pieces_[at].done) return failed_ ? first_problem_ : kStoppedWhole;
      if (!pieces_[at].problem.empty()) return pieces_[at].problem;
      data = std::move(pieces_[at].data);
      pieces_[at].data = std::string();
      // Moved on before the bytes are used, so a worker can start another piece while the builder
      // is busy with this one.
      consumed_ = at + 1;
    }
    changed_.notify_all();
    // Called without the lock, so a slow receiver does not hold up the workers.
    if (!receive(data.data(), data.size())) break;
  }
  // Whatever of the range was not taken is dropped; the next ranges stay as planned.
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Needed when the receiver stops early. If a range of pieces 0 to 9 ends after piece 0,
    // consumed_ goes from 1 to 10; left at 1, with parallel_ 4, no piece past 4 would start and
    // the next range would wait in vain.
    consumed_ = std::max(consumed_, end);
  }
  changed_.notify_all();
  ++next_range_;
  return {};
}

DeltaDownload::DeltaDownload(std::unique_ptr<OwnDownload> own, std::string index, std::string old_path,
                             OldCopyDigest old)
    : own_(std::move(own)), index_(std::move(index)), old_path_(std::move(old_path)), old_(std::move(old)) {}

namespace {

// Where the plan copies the start of the new file from the same place of the old copy,
// those bytes are the old copy's own: the last checkpoint of its digest within them lets
// the digest of the new file start there (a change in the middle of a large file then costs
// half a digest).
std::optional<TMD5Checkpoint> SharedStart(const DeltaPlan& plan, const std::vector<TMD5Checkpoint>& points) {
  if (plan.pieces.empty() || plan.pieces[0].old_offset != 0) return std::nullopt;
  const int64_t shared = plan.pieces[0].length;
  std::optional<TMD5Checkpoint> best;
  for (const TMD5Checkpoint& point : points)
    if (point.offset > 0 && point.offset <= shared && (!best || point.offset > best->offset)) best = point;
  return best;
}

}  // namespace

void DeltaDownload::Build(const std::atomic<bool>& stop) {
  StagedFile& staged = own_->staged();
  const StagedFetch& fetch = staged.fetch();
  const DeltaStop stopped = [&stop] { return stop.load(std::memory_order_relaxed); };
  try {
    BlockIndex index;
    const PlanOutcome planned =
        PlanFromIndex(index_, fetch.expected_size, fetch.expected_md5, old_path_, index, stopped);
    if (!planned.planned) {
      result_.why = planned.why;
      result_.detail = planned.detail;
    } else if (planned.plan.local_bytes == 0) {
      result_.why = "в прежней копии нет ни одного блока нового файла";
    } else {
      planned_.store(planned.plan.server_bytes, std::memory_order_relaxed);
      HttpRangeSource ranges(fetch.address, planned.plan.ServerRanges(), stop);
      CountingSource source(ranges, from_server_);
      staged.DigestOnItsOwnThread();
      const std::optional<TMD5Checkpoint> start = old_.facts ? SharedStart(planned.plan, old_.points) : std::nullopt;
      if (start) staged.DigestFrom(*start);
      staged.Start(http::ResponseStart{200, {}, {}});
      result_ = BuildFromPlan(index, planned.plan, old_path_, fetch.expected_md5, source,
                              [&staged](const char* data, size_t size) { staged.WriteBuilt(data, size); }, stopped,
                              DigestCheck::kByWriter);
      // The checkpoint holds for the old copy as the digest cache saw it: a copy changed
      // since (its facts tell) may have given other bytes than those it stands for.
      if (start && result_.built && platform::FileFactsOf(old_path_) != old_.facts) {
        result_.built = false;
        result_.why = "прежняя копия " + old_path_ + " изменилась во время сборки";
      }
    }
    own_->Finish(result_.built ? 200 : 0);  // not built: the temporary file goes
    if (result_.built && !own_->Verified()) {
      result_.built = false;  // a weak sum that matched other data, or an index that lied
      result_.why = "собранный файл не совпадает с контрольной суммой";
    }
    own_->End(nullptr);
  } catch (...) {
    // The disk (a full one, a write refused): the row's failure, no reason for the whole file.
    own_->End(std::current_exception());
  }
  ended_.store(true, std::memory_order_release);
}

// The rows are not owned and must outlive the worker. stop_ is declared before thread_, so it is
// ready when the thread starts.
DeltaWorker::DeltaWorker(std::vector<DeltaDownload*> rows)
    : thread_([this, rows = std::move(rows)] {
        for (DeltaDownload* row : rows) {
          if (stop_.load(std::memory_order_relaxed)) return;
          row->Build(stop_);
        }
      }) {}

DeltaWorker::~DeltaWorker() {
  // The same flag reaches the Build in progress, which breaks off; rows not yet begun are skipped
  // and never become Ended.
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
}

std::string BuiltFromOldLine(const std::string& name, const DeltaResult& result) {
  return "Файл " + name + " собран из прежней копии: " + std::to_string(result.from_old) + " байт взято из неё, " +
         std::to_string(result.from_server) + " байт загружено с сервера";
}

}  // namespace norv

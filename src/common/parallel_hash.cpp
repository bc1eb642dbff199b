#include "common/parallel_hash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/md5.h"

namespace norv {

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr int64_t kLargeFile = int64_t{1} << 20;  // scheduled by size; smaller ones in order

// Opening and closing a file takes a lock of the process's descriptor table: past a few
// threads, small files wait for each other in the kernel instead of being read (15 threads
// took twice the time of 4 on 50,000 tiny files). Large files are read, not opened, and take
// every core.
constexpr size_t kSmallFileThreads = 4;

// Runs job(0) .. job(count - 1) on all cores and returns when every one has ended; jobs from
// `crowded` on go to no more than kSmallFileThreads threads. `idle` runs on the calling thread
// about every 50 ms meanwhile.
template <typename Job>
void ForEachOnAllCores(size_t count, const Job& job, const std::function<void()>& idle, size_t crowded) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wide = std::min(crowded, count);  // jobs that every thread may take
  size_t running = std::min(cores, std::max(wide, std::min(kSmallFileThreads, count)));

  auto work = [&](size_t thread) {
    const size_t limit = thread < kSmallFileThreads ? count : wide;
    for (size_t k = next.load(); k < limit;) {
      if (!next.compare_exchange_weak(k, k + 1)) continue;
      job(k);
      k = next.load();
    }
    std::lock_guard lock(mutex);
    if (--running == 0) finished.notify_all();
  };
  std::vector<std::thread> threads;
  for (size_t t = 0, n = running; t < n; ++t) threads.emplace_back(work, t);
  {
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) {
      if (idle) {
        lock.unlock();
        idle();
        lock.lock();
      }
    }
  }
  for (auto& t : threads) t.join();
}

// One open, one pass: the facts of the open, then the bytes up to the size it told. Without
// the facts, up to the size the listing told, or past it to the end when the file has grown
// since (a read brings more than was left); its size is then what was read.
// `points`: where a large file's checkpoints go (nullptr: none are kept).
void HashOne(const std::string& path, HashedFile& out, std::atomic<int64_t>& hashed, bool with_facts,
             int64_t listed_size, std::vector<TMD5Checkpoint>* points_out) {
  platform::SequentialFile file(path, with_facts);
  const platform::FileFacts& facts = file.Facts();
  const int64_t size = with_facts ? facts.size : listed_size;
  TMD5Context context;
  MD5Init(context);
  alignas(64) uint8_t buffer[kReadSize];
  int64_t total = 0;
  std::vector<TMD5Checkpoint> points;
  const int64_t step = points_out && size >= kCheckpointFrom ? CheckpointStep(size) : 0;
  int64_t next_point = step > 0 ? step : INT64_MAX;
  while (with_facts ? total < size : total != size) {
    const size_t n = file.Read(buffer, sizeof buffer);
    if (n == 0) break;  // shrunk since it was opened (or listed)
    MD5Update(context, buffer, n);
    total += static_cast<int64_t>(n);
    hashed.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    // After a short read bytes wait in the context's buffer: the checkpoint comes at a later read.
    TMD5Checkpoint point;
    if (total >= next_point && MD5Checkpoint(context, point)) {
      points.push_back(point);
      next_point = total + step;
    }
  }
  if (!points.empty() && total == size) *points_out = std::move(points);
  TMD5Digest digest;
  MD5Final(digest, context);
  out.SetDigest(MD5DigestToStr(digest));
  out.size = with_facts ? facts.size : total;
  if (with_facts) out.facts = std::make_unique<platform::FileFacts>(facts);
}

}  // namespace

std::string HashedFile::digest() const {
  if (!has_digest) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest_bytes[i] >> 4];
    text[2 * i + 1] = kHex[digest_bytes[i] & 15];
  }
  return text;
}

void HashedFile::SetDigest(const std::string& text) {
  const auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  has_digest = text.size() == 32;
  for (size_t i = 0; has_digest && i < 16; ++i) {
    const int high = value(text[2 * i]), low = value(text[2 * i + 1]);
    has_digest = high >= 0 && low >= 0;
    digest_bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
}

std::vector<HashedFile> HashFilesInParallel(const Listing& files,
                                            const HashOptions& options) {
  std::vector<HashedFile> results(files.size());
  if (files.empty()) return results;

  // A file's size orders the work and makes the progress total, and a known digest for its
  // current state spares the read. The listing told both where it could (the facts on
  // POSIX, the size on Windows); a file it told too little of is looked at here, without
  // being opened. Until a file is hashed, its result holds the size expected (a folder of
  // many files keeps no second table of them).
  bool look = false;
  for (size_t i = 0; i < files.size(); ++i) {
    results[i].size = files[i].facts ? files[i].facts->size : files[i].size;
    look = look || (!files[i].facts && (options.known || results[i].size < 0));
  }
  const auto check = [&](size_t i) {
    std::optional<platform::FileFacts> facts = files[i].facts;
    if (!facts && (options.known || results[i].size < 0))
      facts = platform::FileFactsOf(options.root + std::string(files.Path(i)));
    if (!facts) return;
    results[i].size = facts->size;
    if (!options.known) return;
    if (std::optional<std::string> digest = options.known(i, *facts)) {
      results[i].SetDigest(*digest);
      results[i].reused = true;
    }
  };
  if (look) {
    ForEachOnAllCores(files.size(), check, options.idle, files.size());  // no file is opened
  } else if (options.known) {
    // No system call to wait for: one thread does, the window kept alive on the way.
    for (size_t i = 0; i < files.size(); ++i) {
      check(i);
      if (options.idle && i % 4096 == 4095) options.idle();
    }
  }

  std::vector<size_t> order;
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].reused) continue;
    order.push_back(i);
    total += std::max<int64_t>(results[i].size, 0);
  }
  // The large files first, largest first; the many small ones after them in the listing's
  // order, which reads a folder's files close together.
  const auto expected = [&](size_t i) { return results[i].size; };
  const auto large_end = std::stable_partition(order.begin(), order.end(),
                                               [&](size_t i) { return expected(i) >= kLargeFile; });
  std::stable_sort(order.begin(), large_end, [&](size_t a, size_t b) { return expected(a) > expected(b); });

  std::atomic<int64_t> hashed{0};
  auto report = [&] {
    if (options.progress) {
      // A file that grew while it was read must not push the bar past its end.
      options.progress(std::min(hashed.load(std::memory_order_relaxed), total), total);
    }
  };
  auto idle = [&] {
    report();
    if (options.idle) options.idle();
  };
  report();
  ForEachOnAllCores(
      order.size(),
      [&](size_t k) {
        const size_t i = order[k];
        HashedFile& out = results[i];
        const int64_t listed = out.size;
        try {
          // Without a size from anywhere, a look at the open it is.
          const bool look = options.facts_of_open || listed < 0;
          std::vector<TMD5Checkpoint> points;
          HashOne(options.root + std::string(files.Path(i)), out, hashed, look, listed,
                  options.checkpoints ? &points : nullptr);
          if (!points.empty()) options.checkpoints(i, std::move(points));
        } catch (...) {
          out = HashedFile{};  // unreadable: an empty digest makes clients fetch it again
        }
      },
      idle, static_cast<size_t>(large_end - order.begin()));
  report();
  return results;
}

}  // namespace norv

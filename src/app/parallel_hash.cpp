#include "app/parallel_hash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "app/etc_func.h"
#include "app/md5.h"

namespace {

// Runs job(0) .. job(count - 1) on all cores and returns when every one has ended; `idle`
// runs on the calling thread about every 50 ms meanwhile.
template <typename Job>
void ForEachOnAllCores(size_t count, const Job& job, const std::function<void()>& idle) {
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t running = std::min(cores, count);

  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < count;) job(k);
    std::lock_guard lock(mutex);
    if (--running == 0) finished.notify_all();
  };
  std::vector<std::thread> threads;
  for (size_t t = 0, n = running; t < n; ++t) threads.emplace_back(work);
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

}  // namespace

std::vector<std::string> HashFilesInParallel(const std::vector<std::string>& paths,
                                             const std::function<void()>& idle,
                                             const std::vector<std::string>* size_names,
                                             std::vector<int64_t>* sizes) {
  std::vector<std::string> digests(paths.size());
  std::vector<int64_t> own_sizes;
  std::vector<int64_t>& size_of = sizes ? *sizes : own_sizes;
  size_of.assign(paths.size(), -1);
  if (paths.empty()) return digests;

  // One open per file for its size, on every core: the manifest's SIZE when the caller
  // asks for it, and the schedule's order either way.
  const std::vector<std::string>& names = size_names ? *size_names : paths;
  ForEachOnAllCores(paths.size(), [&](size_t i) { size_of[i] = FileSizeOf(names[i]); }, idle);

  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return size_of[a] > size_of[b]; });

  ForEachOnAllCores(
      order.size(),
      [&](size_t k) {
        const size_t i = order[k];
        try {
          TMD5Digest digest;
          MD5File(paths[i], digest);
          digests[i] = MD5DigestToStr(digest);
        } catch (...) {
          digests[i].clear();  // unreadable: an empty digest makes clients fetch it again
        }
      },
      idle);
  return digests;
}

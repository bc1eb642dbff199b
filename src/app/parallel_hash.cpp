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

std::vector<std::string> HashFilesInParallel(const std::vector<std::string>& paths,
                                             const std::function<void()>& idle) {
  std::vector<std::string> digests(paths.size());
  if (paths.empty()) return digests;

  std::vector<int64_t> sizes(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) sizes[i] = FileSizeOf(paths[i]);
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });

  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;

  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < order.size();) {
      const size_t i = order[k];
      try {
        TMD5Digest digest;
        MD5File(paths[i], digest);
        digests[i] = MD5DigestToStr(digest);
      } catch (...) {
        digests[i].clear();  // unreadable: an empty digest makes clients fetch it again
      }
    }
    std::lock_guard lock(mutex);
    if (--running == 0) finished.notify_all();
  };

  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min(cores, paths.size());
  std::vector<std::thread> threads;
  running = count;
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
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
  return digests;
}

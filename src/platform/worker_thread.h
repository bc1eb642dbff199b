#pragma once
// Stand-in for the worker's thread: it starts at construction, runs an empty body and
// ends; it can be told to terminate, waited for, and freed.
#include <atomic>
#include <thread>

namespace norv::platform {

class WorkerThread {
 public:
  WorkerThread() : thread_([] {}) {}
  ~WorkerThread() { WaitFor(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  void WaitFor() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace norv::platform

#pragma once
// Receives a download into its file while a second thread writes and digests what
// arrived, so that receiving overlaps with writing and hashing (or a third one digests, for
// a body that arrives faster than one core can hash it).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "http/http_client.h"
#include "platform/fs.h"

namespace norv {

class DigestingFileSink : public norv::http::Sink {
 public:
  // Where an overlapped sink digests: with the writing, on a thread of its own (a body
  // read from a local copy arrives faster than MD5 goes, and hashing then takes a core by
  // itself while the caller reads and another thread writes).
  enum class Digest { kWithWriting, kOwnThread };
  // `overlapped`: use the second thread. Worth it for large bodies only; small ones are
  // written and digested on the receiving thread. `large_writes`: a body known to be large
  // is written in blocks of kLargeSlot (past the system's cache, fewer and longer writes
  // keep the disk busy), any other in blocks of kSlot.
  DigestingFileSink(norv::platform::OutputFile& file, bool overlapped, Digest digest = Digest::kWithWriting,
                    bool large_writes = false);
  static constexpr size_t kSlot = size_t{128} << 10;
  static constexpr size_t kLargeSlot = size_t{512} << 10;
  ~DigestingFileSink() override;  // Stop()
  DigestingFileSink(const DigestingFileSink&) = delete;
  DigestingFileSink& operator=(const DigestingFileSink&) = delete;

  // Bytes the file holds already (a download that goes on where it was cut): digested,
  // never written. Only before the first Write.
  void Prefix(const char* data, size_t size);
  // The body begins with bytes whose digest state is known (a file built from a copy that
  // it begins as): they are written, and digesting starts from the checkpoint after them.
  // Only before the first Write.
  void DigestFrom(const TMD5Checkpoint& checkpoint);
  // Queues the bytes; rethrows a write error that the other thread met.
  void Write(const char* data, size_t size) override;
  // Waits until everything is written and returns the digest text; rethrows a write error.
  std::string Finish();
  // Ends the other thread without waiting for the queued bytes to matter (after a failed
  // transfer); the file is not touched afterwards.
  void Stop() noexcept;
  // Calls `checkpoint` with the bytes written so far each time another `step` of them has
  // been written, on the thread that writes (Prefix bytes not counted). Before the first
  // Write. What it throws is its own affair: it must not throw.
  void SetCheckpoint(int64_t step, std::function<void(int64_t written)> checkpoint);
  // The first bytes received (up to 4), to recognise programs.
  const std::string& Head() const { return head_; }

 private:
  // Slots lie on the alignment that lets a file write them past the system's cache.
  struct AlignedFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{norv::platform::kCacheBypassAlignment}); }
  };
  struct Slot {
    std::unique_ptr<char[], AlignedFree> data;
    size_t size = 0;
    int users = 0;  // of the writing and the digesting thread, those that still need it
  };
  static constexpr size_t kSlots = 8;
  static constexpr size_t kWritebackStep = size_t{8} << 20;

  void Absorb(const char* data, size_t size);  // into the digest, less what DigestFrom skips
  void WritePending();
  size_t TakeFreeSlot();
  void Submit();
  void Work();
  void DigestWork();
  void Release(size_t index);
  void Written(size_t size);

  norv::platform::OutputFile& file_;
  const bool overlapped_;
  const size_t slot_size_;
  const bool digest_apart_;
  TMD5Context md5_;
  int64_t undigested_ = 0;  // the first bytes of the body that DigestFrom stands for
  std::string head_;
  std::vector<char> pending_;  // not overlapped: bytes gathered for the next write
  std::vector<Slot> slots_;
  static constexpr size_t kNone = ~size_t{0};
  size_t current_ = kNone;
  size_t unwritten_ = 0;  // bytes written since the last StartWriteback (worker thread)
  int64_t written_ = 0;   // by the writing thread
  int64_t checkpoint_step_ = 0;
  int64_t next_checkpoint_ = 0;
  std::function<void(int64_t)> checkpoint_;

  std::mutex mutex_;
  std::condition_variable ready_changed_, free_changed_;
  std::deque<size_t> ready_, to_digest_, free_;
  bool finishing_ = false;
  std::exception_ptr error_;
  std::thread worker_;
  std::thread digester_;
};

}  // namespace norv

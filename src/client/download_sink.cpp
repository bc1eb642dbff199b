/*
 * Takes a body in pieces, writes it to the file and computes its MD5 on the way. Without overlap
 * the caller's thread does both. With it, the caller fills fixed-size slots, and a slot's index
 * travels from free_ through current_ to ready_ (and to_digest_ when a second thread digests) and
 * back to free_. The mutex covers the queues, the user counts, finishing_ and error_; slot bytes
 * are read and filled outside it, since the index alone says whose they are.
 */
#include "client/download_sink.h"

#include <algorithm>
#include <cstring>

namespace norv {

DigestingFileSink::DigestingFileSink(norv::platform::OutputFile& file, bool overlapped, Digest digest,
                                     bool large_writes)
    : file_(file),
      overlapped_(overlapped),
      slot_size_(large_writes ? kLargeSlot : kSlot),
      digest_apart_(overlapped && digest == Digest::kOwnThread) {
  MD5Init(md5_);
  if (!overlapped_) return;
  slots_.resize(kSlots);
  for (size_t i = 0; i < kSlots; ++i) free_.push_back(i);
  // Started last: the thread uses the queues and slots at once.
  worker_ = std::thread([this] { Work(); });
  if (digest_apart_) digester_ = std::thread([this] { DigestWork(); });
}

DigestingFileSink::~DigestingFileSink() { Stop(); }

void DigestingFileSink::Prefix(const char* data, size_t size) {
  // A prefix of 3 bytes leaves one more for Write to add.
  if (head_.size() < 4) head_.append(data, std::min<size_t>(size, 4 - head_.size()));
  std::lock_guard lock(mutex_);  // the worker digests the later bytes
  MD5Update(md5_, data, size);
}

void DigestingFileSink::DigestFrom(const TMD5Checkpoint& checkpoint) {
  std::lock_guard lock(mutex_);
  MD5Resume(md5_, checkpoint);
  undigested_ = checkpoint.offset;
}

void DigestingFileSink::Absorb(const char* data, size_t size) {
  // With a checkpoint at 200000 and slots of 131072 bytes, the first slot is skipped whole; the
  // second skips 68928 and digests 62144.
  if (undigested_ > 0) {
    const size_t skip = static_cast<size_t>(std::min<int64_t>(undigested_, static_cast<int64_t>(size)));
    undigested_ -= static_cast<int64_t>(skip);
    data += skip;
    size -= skip;
  }
  if (size > 0) MD5Update(md5_, data, size);
}

void DigestingFileSink::SetCheckpoint(int64_t step, std::function<void(int64_t)> checkpoint) {
  checkpoint_step_ = next_checkpoint_ = step;
  checkpoint_ = std::move(checkpoint);
}

void DigestingFileSink::Written(size_t size) {
  written_ += static_cast<int64_t>(size);
  if (!checkpoint_ || written_ < next_checkpoint_) return;
  // Counted from what is really written: a step of 200 KiB with blocks of 128 KiB reports at 256
  // and 512 KiB.
  next_checkpoint_ = written_ + checkpoint_step_;
  checkpoint_(written_);
}

void DigestingFileSink::Write(const char* data, size_t size) {
  if (head_.size() < 4) head_.append(data, std::min<size_t>(size, 4 - head_.size()));
  if (!overlapped_) {
    Absorb(data, size);
    // Gathered into large writes: the pieces the network hands over are often a few KiB.
    if (pending_.size() + size > slot_size_) WritePending();
    // Nothing is pending by now, so writing directly keeps the order. With 100000 bytes pending
    // and 40000 arriving, the 100000 go out first and the 40000 wait.
    if (size >= slot_size_) {
      file_.Write(data, size);
      Written(size);
    } else {
      pending_.insert(pending_.end(), data, data + size);
    }
    return;
  }
  while (size > 0) {
    if (current_ == kNone) current_ = TakeFreeSlot();
    Slot& slot = slots_[current_];
    if (!slot.data)
      slot.data.reset(static_cast<char*>(
          ::operator new[](slot_size_, std::align_val_t{norv::platform::kCacheBypassAlignment})));
    const size_t n = std::min(size, slot_size_ - slot.size);
    std::memcpy(slot.data.get() + slot.size, data, n);
    slot.size += n;
    data += n;
    size -= n;
    if (slot.size == slot_size_) Submit();
  }
}

size_t DigestingFileSink::TakeFreeSlot() {
  std::unique_lock lock(mutex_);
  // With all eight slots in use the caller waits here, which bounds the memory to 1 MiB, or 4 MiB
  // with large slots. An error also ends the wait.
  free_changed_.wait(lock, [&] { return !free_.empty() || error_; });
  if (error_) std::rethrow_exception(error_);
  const size_t index = free_.front();
  free_.pop_front();
  slots_[index].size = 0;
  return index;
}

void DigestingFileSink::Submit() {
  std::lock_guard lock(mutex_);
  // Set before either thread can see the index, as Release counts it down.
  slots_[current_].users = digest_apart_ ? 2 : 1;
  ready_.push_back(current_);
  if (digest_apart_) to_digest_.push_back(current_);
  current_ = kNone;
  // Both threads wait on this condition; waking just one could pick the one with nothing to do.
  ready_changed_.notify_all();
}

void DigestingFileSink::Release(size_t index) {
  std::lock_guard lock(mutex_);
  if (--slots_[index].users > 0) return;
  free_.push_back(index);
  free_changed_.notify_one();
}

void DigestingFileSink::DigestWork() {
  for (;;) {
    size_t index;
    {
      std::unique_lock lock(mutex_);
      ready_changed_.wait(lock, [&] { return !to_digest_.empty() || finishing_; });
      // Ends only once the queue is drained, so finishing_ loses no queued slot.
      if (to_digest_.empty()) return;
      index = to_digest_.front();
      to_digest_.pop_front();
    }
    // Digested even after a write failed: the slot must come back, and the digest no
    // longer matters then.
    Absorb(slots_[index].data.get(), slots_[index].size);
    Release(index);
  }
}

void DigestingFileSink::Work() {
  for (;;) {
    size_t index;
    bool failed;
    {
      std::unique_lock lock(mutex_);
      ready_changed_.wait(lock, [&] { return !ready_.empty() || finishing_; });
      if (ready_.empty()) return;
      index = ready_.front();
      ready_.pop_front();
      failed = error_ != nullptr;
    }
    if (!failed) {
      // An exception leaving a thread would end the process, so it is kept for the caller.
      try {
        file_.Write(slots_[index].data.get(), slots_[index].size);
        if (!digest_apart_) Absorb(slots_[index].data.get(), slots_[index].size);
        Written(slots_[index].size);
        // A large body goes to the disk while more arrives, not all at the final flush.
        unwritten_ += slots_[index].size;
        if (unwritten_ >= kWritebackStep) {
          file_.StartWriteback();
          unwritten_ = 0;
        }
      } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
      }
    }
    Release(index);
  }
}

void DigestingFileSink::WritePending() {
  if (pending_.empty()) return;
  file_.Write(pending_.data(), pending_.size());
  const size_t size = pending_.size();
  pending_.clear();
  Written(size);
}

std::string DigestingFileSink::Finish() {
  WritePending();
  // The last, partly filled slot must be queued before finishing_ is set, or the threads could end
  // without it.
  if (current_ != kNone) Submit();
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    ready_changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (digester_.joinable()) digester_.join();
  // Both threads have ended, so error_ and md5_ need no lock.
  if (error_) std::rethrow_exception(error_);
  TMD5Digest digest;
  MD5Final(digest, md5_);
  return MD5DigestToStr(digest);
}

void DigestingFileSink::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    // Makes the worker skip the writes still queued; an earlier error is kept.
    if (!error_) error_ = std::make_exception_ptr(std::runtime_error("запись загрузки остановлена"));
    ready_changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (digester_.joinable()) digester_.join();
}

}  // namespace norv

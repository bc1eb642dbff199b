#pragma once
// The download of one file of a download pass, whoever transfers it: the pass itself, or
// the head start that began while the run waited. The pass reports, commits and shows
// progress through this interface alone.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "client/staged_download.h"

namespace norv {

// How many downloads of each source had closed their files when a flush of the file system
// started: the flush made all of them durable.
struct FlushMark {
  uint64_t own = 0;    // the pass's own downloads
  uint64_t ahead = 0;  // the head start's
};

class RowDownload {
 public:
  virtual ~RowDownload() = default;
  // The transfer has ended, one way or another.
  virtual bool Ended() const = 0;
  // Body bytes received so far.
  virtual int64_t Received() const = 0;
  // After Ended: the body is verified, ready for Commit.
  virtual bool Verified() const = 0;
  // After Ended: the exception that ended the transfer, if any.
  virtual std::exception_ptr Error() const { return nullptr; }
  // After Ended: a flush that started at `mark` made the file durable.
  virtual bool CoveredBy(const FlushMark& mark) const = 0;
  // Puts the verified body in place of its destination.
  virtual void Commit() = 0;
  // Whether a failure here is worth a transfer of the run's own (the head start gives no
  // reasons: its failure may be a cut connection that is gone by now).
  virtual bool WorthAnotherTry() const { return false; }
  // Drops what was received and not committed.
  virtual void Release() {}
};

// A transfer that the pass runs itself, into a staged file.
class OwnDownload : public RowDownload {
 public:
  // `closed_count` counts the pass's downloads whose files are closed.
  OwnDownload(std::unique_ptr<StagedFile> staged, std::atomic<uint64_t>& closed_count)
      : staged_(std::move(staged)), closed_count_(closed_count) {}

  StagedFile& staged() { return *staged_; }
  // On the transfer's thread, once the request has completed: checks (and, where files are
  // flushed one by one, flushes) the body, so a file waiting its turn holds no handle.
  void Finish(int status) {
    verified_ = staged_->Finish(status) == FetchOutcome::kReplaced;
    closed_as_ = ++closed_count_;
  }
  // On the pass's thread, once the transfer has ended.
  void End(std::exception_ptr error) {
    error_ = error;
    ended_ = true;
  }

  bool Ended() const override { return ended_; }
  int64_t Received() const override { return staged_ ? staged_->Received() : 0; }
  bool Verified() const override { return verified_; }
  std::exception_ptr Error() const override { return error_; }
  bool CoveredBy(const FlushMark& mark) const override { return closed_as_ <= mark.own; }
  void Commit() override { staged_->Commit(); }
  void Release() override { staged_.reset(); }

 private:
  std::unique_ptr<StagedFile> staged_;
  std::atomic<uint64_t>& closed_count_;
  bool verified_ = false;
  uint64_t closed_as_ = 0;
  bool ended_ = false;
  std::exception_ptr error_;
};

}  // namespace norv

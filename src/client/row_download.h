#pragma once
// The download of one file of a download pass, whoever brings it: the pass itself, the head
// start that began while the run waited, or an earlier run that left the verified body
// behind. The pass reports, shows progress and hands the body to the switch through this
// interface alone.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "client/file_download.h"
#include "client/staged_download.h"
#include "http/http_client.h"

namespace norv {

class RowDownload {
 public:
  virtual ~RowDownload() = default;
  // The transfer has ended, one way or another.
  virtual bool Ended() const = 0;
  // Body bytes received so far.
  virtual int64_t Received() const = 0;
  // The bytes of this file that come over the network, all told (`listed`: the list's
  // size) and so far: what the run's totals and rate count. A part kept from before, a body
  // at hand and blocks of an old copy are none of them.
  virtual int64_t NetworkBytes(int64_t listed) const { return listed; }
  virtual int64_t NetworkReceived() const { return Received(); }
  // After Ended: the body is verified, on the disk, ready to be handed over.
  virtual bool Verified() const = 0;
  // After Ended: the exception that ended the transfer, if any.
  virtual std::exception_ptr Error() const { return nullptr; }
  // After Ended, when not verified and no exception: why, for the user ("" : not known).
  virtual std::string FailureReason() const { return {}; }
  // Gives the verified body to the caller (the switch puts it in place).
  virtual StagedBody HandOver() = 0;
  // A verified body that was not handed over stays on the disk for a later run.
  virtual void Keep() {}
  // Whether a failure here is worth a transfer of the run's own (the head start gives no
  // reasons: its failure may be a cut connection that is gone by now).
  virtual bool WorthAnotherTry() const { return false; }
  // After Ended, not verified: the part of the body that a cut transfer kept, given to the
  // transfer that goes on from it.
  virtual std::optional<PartialBody> TakePart() { return std::nullopt; }
};

// After a transfer that failed with `error`: a cut (the connection, the server) keeps the
// part that arrived; anything else (a body too long, a part not asked for, the disk) is a
// verdict on it, and it goes.
inline void EndStaged(StagedFile& staged, std::exception_ptr error) {
  bool cut = false;
  try {
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    cut = IsTransportFailure(e);
  } catch (...) {
  }
  if (cut)
    staged.Cut();
  else
    staged.Finish(0);
}

// Why a transfer that answered did not give the file.
inline std::string OutcomeReason(FetchOutcome outcome, int status) {
  if (outcome == FetchOutcome::kWrongDigest) return "полученный файл не совпадает с контрольной суммой из списка";
  if (outcome == FetchOutcome::kWrongSize) return "получен файл другого размера, чем в списке";
  return "сервер ответил с кодом " + std::to_string(status);
}

// What a staged file's transfers bring over the network, all told: what came (every try of
// this run) and what is still missing of the `listed` size (a part at hand is not).
inline int64_t NetworkBytesOf(const StagedFile& staged, int64_t listed) {
  return staged.Transferred() + std::max<int64_t>(listed - staged.Received(), 0);
}

// A transfer that the pass runs itself, into a staged file.
class OwnDownload : public RowDownload {
 public:
  explicit OwnDownload(std::unique_ptr<StagedFile> staged) : staged_(std::move(staged)) {}

  StagedFile& staged() { return *staged_; }
  // On the transfer's thread, once the request has completed: checks the body, so a file
  // waiting its turn holds no handle.
  void Finish(int status) {
    status_ = status;
    outcome_ = staged_->Finish(status);
  }
  // On the pass's thread, once the transfer has ended. A transfer cut part-way keeps what
  // arrived, for the next one to continue.
  void End(std::exception_ptr error) {
    error_ = error;
    ended_ = true;
    if (error_) EndStaged(*staged_, error_);
  }
  // Before the pass transfers it once more itself.
  void Again() {
    error_ = nullptr;
    ended_ = false;
    status_ = 0;
    outcome_ = FetchOutcome::kBadStatus;
  }

  bool Ended() const override { return ended_; }
  int64_t Received() const override { return staged_->Received(); }
  int64_t NetworkBytes(int64_t listed) const override { return NetworkBytesOf(*staged_, listed); }
  int64_t NetworkReceived() const override { return staged_->Transferred(); }
  bool Verified() const override { return outcome_ == FetchOutcome::kReplaced && !error_; }
  std::exception_ptr Error() const override { return error_; }
  std::string FailureReason() const override {
    if (outcome_ == FetchOutcome::kWrongSize)
      return "получено " + std::to_string(staged_->Received()) + " байт из " +
             std::to_string(staged_->fetch().expected_size) + " по списку";
    return OutcomeReason(outcome_, status_);
  }
  // A cache on the way may keep a broken copy (a file caught half uploaded) or a 404 from
  // before the release was complete: asked once more, past the caches.
  bool WorthAnotherTry() const override {
    return !error_ && (outcome_ == FetchOutcome::kWrongDigest || outcome_ == FetchOutcome::kWrongSize ||
                       status_ == 404);
  }
  StagedBody HandOver() override { return staged_->HandOver(); }
  void Keep() override { staged_->Keep(); }

 private:
  std::unique_ptr<StagedFile> staged_;
  int status_ = 0;
  FetchOutcome outcome_ = FetchOutcome::kBadStatus;
  bool ended_ = false;
  std::exception_ptr error_;
};

// A verified body already on the disk (an earlier run's, or fetched once more by the pass:
// `fetched` then).
class BodyAtHand : public RowDownload {
 public:
  BodyAtHand(StagedBody body, int64_t size, bool fetched = false)
      : body_(std::move(body)), size_(size), network_(fetched ? size : 0) {}
  bool Ended() const override { return true; }
  int64_t Received() const override { return size_; }
  int64_t NetworkBytes(int64_t) const override { return network_; }
  int64_t NetworkReceived() const override { return network_; }
  bool Verified() const override { return true; }
  StagedBody HandOver() override { return body_; }

 private:
  StagedBody body_;
  int64_t size_;
  int64_t network_;
};

}  // namespace norv

#pragma once
// A download that never leaves its target half written. The body lands in a temporary
// file with a short name in the target's folder and is digested while it arrives; once the
// server answered 200 and the digest matched, the data is flushed to the disk and the
// temporary file takes the target's place by one rename. Until then the old target stays
// as it was, whatever happens (a failed transfer, a full disk, the process killed).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/md5.h"
#include "http/http_client.h"
#include "platform/contained_folder.h"
#include "platform/fs.h"

namespace norv {

class BoundedSink;
class DigestingFileSink;

// True when the file starts like a program (an ELF image, a script), which stays runnable.
bool FileLooksLikeProgram(const std::string& path);

struct StagedFetch {
  std::string address;
  std::string destination;     // the file that the verified body replaces
  int64_t expected_size = -1;  // shown as the file's progress maximum; -1: not known
  std::string expected_md5;    // the digest the body must have; empty: any body will do
  // Every write stays inside this folder, whatever links it holds; `destination` lies
  // below its root. None: the destination's own folder.
  platform::ContainedFolder* folder = nullptr;
  int64_t size_limit = -1;  // a body longer than this ends the transfer (BodyTooLarge)
  int deadline_seconds = 0;  // the whole transfer ends after this long; 0: no deadline
  // The caller makes the file durable before Commit (ContainedFolder::SyncFiles),
  // together with others; otherwise Finish flushes it by itself.
  bool flushed_by_caller = false;
  // The temporary file is made in the folder's root rather than beside the destination,
  // for a download that starts before the destination's folder may be made.
  bool staged_at_root = false;
  // Caches on the way answer afresh (the second ask for a copy a cache may have kept broken).
  bool revalidate = false;
  // The validators of a copy the caller keeps: the server answers 304 when it is current.
  std::string if_none_match = {}, if_modified_since = {};
  // Receives the validators of the server's answer, for the next conditional request.
  http::ResponseValidators* validators = nullptr;
  // A transfer cut part-way keeps what arrived, with a record beside it (PartialBody), so
  // that the next transfer of the same file asks only for the rest. Needs `expected_md5`
  // and `expected_size`: the whole file is checked against them in the end.
  bool resumable = false;
};

// What a cut transfer left: its temporary file and the record beside it (PartialRecordName),
// which says what the bytes are the beginning of and how many of them were on the disk.
struct PartialBody {
  std::string path;  // the temporary file, relative to the folder's root
  std::string address;
  std::string md5;
  int64_t size = -1;                     // of the whole file
  http::ResponseValidators validators;  // of the answer whose body it holds
  int64_t length = 0;                    // bytes flushed to the disk, the ones trusted
};
// The record's text, and the record read back from the file `record` (nothing when it is
// missing, unreadable or not a record).
std::string PartialRecordText(const PartialBody& partial);
std::optional<PartialBody> ReadPartialRecord(const std::string& record);

enum class FetchOutcome {
  kReplaced,     // status 200 and the digest matched: the destination holds the new body
  kBadStatus,    // the server answered another status; the destination is untouched
  kWrongDigest,  // the body is not the file asked for; the destination is untouched
  kWrongSize,    // the body is shorter than the list says (a cut or half-uploaded copy)
};

// A verified body on the disk, in its temporary file: the path relative to the folder's root,
// and whether it is a program (which a new file's mode follows).
struct StagedBody {
  std::string path;
  bool program = false;
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kBadStatus;
  int status = 0;  // the server's status code
};

// One staged download for a caller that runs the transfer itself (several at once): the
// body arrives through Write on the receiving thread, Finish checks it once the transfer
// has ended, and Commit puts it in place. The temporary file is made at the first body
// byte (or by Finish), so a download that waits its turn holds no file and no buffer, and
// one that has finished holds no open handle. Whatever is not committed is removed with
// the object.
class StagedFile : public http::Sink {
 public:
  // Throws platform::PathRefused when the destination lies outside `fetch.folder`.
  explicit StagedFile(StagedFetch fetch);
  ~StagedFile() override;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The body comes faster than one core hashes it (a build from a local copy, on a thread
  // of the caller's own): a large one is then digested on a thread of its own while another
  // writes. Before the first byte.
  void DigestOnItsOwnThread() { digest_apart_ = true; }
  // The body begins with bytes whose digest state is known (common/md5.h): digesting starts
  // after them. Before the first byte; nullopt: from the first byte again (for the next
  // transfer, after a build from such bytes failed).
  void DigestFrom(std::optional<TMD5Checkpoint> checkpoint) { digest_from_ = checkpoint; }
  // Makes the temporary file now rather than at the first body byte. Throws
  // platform::SystemError when it cannot be made, as Write does.
  void Prepare();
  // Takes over what an earlier transfer of this file left (StagedLeftovers), before the
  // transfer; its file and record are this object's from now on.
  void Adopt(PartialBody partial);
  // Before each transfer of a resumable fetch: when a part of the body is on the disk from a
  // transfer of the same address, and the answer that started it had a validator, asks for
  // the rest (Range, If-Range); otherwise for the whole body.
  void AskForRest(http::RequestOptions& options);
  // Bytes held from an earlier transfer when this one started with their rest (206); 0
  // when the body came whole.
  int64_t Resumed() const { return resumed_.load(std::memory_order_relaxed); }
  // The answer starts: a 206 carries the rest of the body on the disk, a 200 the whole body
  // (a part from before goes), anything else no body of the file (its bytes are dropped).
  void Start(const http::ResponseStart& start) override;
  // Throws platform::SystemError when the temporary file cannot be made or written,
  // BodyTooLarge past `size_limit`.
  void Write(const char* data, size_t size) override;
  // Body bytes that do not come over the network (a build from an old copy's blocks).
  void WriteBuilt(const char* data, size_t size);
  // Body bytes on the disk so far, those held from an earlier transfer included; may be
  // read on any thread.
  int64_t Received() const { return received_.load(std::memory_order_relaxed); }
  // Body bytes that came over the network to this file, every transfer of it counted (a
  // cut one that was asked for again, or started over, too).
  int64_t Transferred() const { return transferred_.load(std::memory_order_relaxed); }
  const StagedFetch& fetch() const { return fetch_; }
  // After a transfer that ended early (a cut, a reset, the server gone): a resumable fetch
  // keeps what arrived (flushed, with its record) for the next transfer; true when it did.
  // Otherwise the temporary file is removed, as Finish would.
  bool Cut() noexcept;
  // The bytes a cut kept for the next transfer (0: none, it starts from the beginning).
  int64_t Held() const { return partial_ ? partial_->length : 0; }
  // The next transfer asks for the whole body: the part kept goes.
  void StartOver() noexcept { DropPartial(); }
  // Gives the part a cut kept (its file and record) to another transfer of the same file.
  std::optional<PartialBody> GivePart() {
    std::optional<PartialBody> part = std::move(partial_);
    partial_.reset();
    return part;
  }

  // After the transfer ended with `status`: kReplaced means the body is verified and on
  // the disk, ready for Commit; any other outcome has removed the temporary file.
  FetchOutcome Finish(int status);
  // Replaces the destination by the verified body (after Finish returned kReplaced).
  void Commit();
  // Gives the verified body's temporary file to the caller, who puts it in place (or keeps
  // it) itself: the object no longer removes it.
  StagedBody HandOver();
  // A verified body stays on the disk when the object goes (for a later run to take).
  void Keep() { keep_ = true; }

 private:
  void Open();
  void OpenSink(int64_t already);
  void ResumeFile();
  void DropPartial() noexcept;
  void WriteRecord(int64_t length);
  void Checkpoints(int64_t already);
  void Discard() noexcept;

  StagedFetch fetch_;
  std::unique_ptr<platform::ContainedFolder> own_folder_;  // when the fetch names none
  platform::ContainedFolder* folder_ = nullptr;
  std::string target_;  // the destination, relative to the folder's root
  std::string staging_path_;  // relative to the folder's root as well
  std::unique_ptr<platform::OutputFile> file_;
  std::unique_ptr<DigestingFileSink> sink_;
  bool digest_apart_ = false;
  std::optional<TMD5Checkpoint> digest_from_;
  std::unique_ptr<BoundedSink> bounded_;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> resumed_{0};
  std::atomic<int64_t> transferred_{0};
  std::optional<PartialBody> partial_;  // a part from before, not in use by this transfer
  int64_t offered_ = 0;     // the range this transfer asked for starts here (0: none)
  bool started_ = false;    // the answer is the file's (200, or 206 to the part on the disk)
  bool dropping_ = false;   // the answer is not the file's: its body is dropped
  bool recorded_ = false;   // the record beside the temporary file is written
  bool continuable_ = false;  // the answer gave what a later range request can name
  http::ResponseValidators validators_;  // of the answer whose body is on the disk
  bool verified_ = false;
  bool program_ = false;
  bool keep_ = false;
};

// Fetches `fetch.address` into `fetch.destination` as described above. Throws
// http::HttpError when the transfer fails, BodyTooLarge past `size_limit`,
// platform::SystemError when the temporary file cannot be written or cannot take the
// destination's place (platform::PathRefused when the way to it passes through a link), and whatever `progress`
// throws (that is how a transfer is abandoned). In every case that does not return
// kReplaced, the temporary file is gone and the destination untouched.
FetchResult FetchStaged(http::HttpClient& client, const StagedFetch& fetch,
                        const http::ProgressFn& progress = {});

}  // namespace norv

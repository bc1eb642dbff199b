#include "client/block_delta.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "common/md5.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

constexpr const char* kIndexDamaged = "указатель блоков повреждён";
constexpr const char* kIndexForOtherFile = "указатель блоков описывает другой файл, а не тот, что в списке сервера";
constexpr const char* kServerGivesNoParts = "сервер не отдаёт части файлов";
constexpr const char* kDigestMismatch = "собранный файл не совпадает с контрольной суммой";
constexpr const char* kTooManyRanges = "изменений слишком много, части файла заняли бы слишком много запросов";
constexpr const char* kStopped = "сборка файла из частей прервана";

std::string OldCopyUnreadable(const std::string& path) { return "не удалось прочитать прежнюю копию " + path; }

// As many bytes as `n`, fewer only at the end of the file.
size_t ReadFull(platform::InputFile& file, uint8_t* buffer, size_t n) {
  size_t got = 0;
  for (size_t step; got < n && (step = file.Read(buffer + got, n - got)) > 0;) got += step;
  return got;
}

// The strong and weak sums of the index's whole blocks, each distinct pair once, sorted,
// with the first block that has it.
struct Signature {
  uint32_t weak;
  uint64_t strong;
  size_t block;
};

bool BySums(const Signature& a, const Signature& b) {
  if (a.weak != b.weak) return a.weak < b.weak;
  return a.strong != b.strong ? a.strong < b.strong : a.block < b.block;
}
bool SameSums(const Signature& a, const Signature& b) { return a.weak == b.weak && a.strong == b.strong; }

// The index's blocks as a scan looks them up: read only, shared by the threads that scan
// parts of the old copy.
class SignatureTable {
 public:
  explicit SignatureTable(const BlockIndex& index) : index_(index), block_(index.block_size) {
    const size_t count = index.BlockCount();
    whole_blocks_ = count > 0 && index.BlockLength(count - 1) < block_ ? count - 1 : count;
    sigs_.reserve(whole_blocks_);
    for (size_t i = 0; i < whole_blocks_; ++i) sigs_.push_back({index.weak[i], index.strong[i], i});
    std::sort(sigs_.begin(), sigs_.end(), BySums);
    sigs_.erase(std::unique(sigs_.begin(), sigs_.end(), SameSums), sigs_.end());
    // A filter of two bits per weak sum in a table small enough for the cache: most
    // positions of the scan end at its first bit.
    unsigned bits = 13;
    while (bits < 24 && (size_t{1} << bits) < sigs_.size() * 32) ++bits;
    shift_ = 32 - bits;
    filter_.assign((size_t{1} << bits) / 64, 0);
    for (const Signature& s : sigs_) {
      Set(Hash1(s.weak));
      Set(Hash2(s.weak));
    }
  }

  const BlockIndex& index() const { return index_; }
  uint32_t block() const { return block_; }
  size_t whole_blocks() const { return whole_blocks_; }
  size_t size() const { return sigs_.size(); }
  const Signature& operator[](size_t k) const { return sigs_[k]; }
  bool MayHold(uint32_t weak) const { return Test(Hash1(weak)) && Test(Hash2(weak)); }

  // The signature of whole block `b`.
  size_t Find(size_t b) const {
    const Signature key{index_.weak[b], index_.strong[b], 0};
    const auto it = std::lower_bound(sigs_.begin(), sigs_.end(), key, BySums);
    return static_cast<size_t>(it - sigs_.begin());  // always there: every whole block is
  }
  // The first signature with this weak sum, or size().
  size_t FirstWithWeak(uint32_t weak) const {
    const auto it = std::lower_bound(sigs_.begin(), sigs_.end(), weak,
                                     [](const Signature& s, uint32_t w) { return s.weak < w; });
    return it != sigs_.end() && it->weak == weak ? static_cast<size_t>(it - sigs_.begin()) : sigs_.size();
  }

 private:
  uint32_t Hash1(uint32_t weak) const { return (weak * 0x9E3779B1u) >> shift_; }
  uint32_t Hash2(uint32_t weak) const { return ((weak ^ (weak >> 15)) * 0x85EBCA6Bu) >> shift_; }
  void Set(uint32_t bit) { filter_[bit >> 6] |= uint64_t{1} << (bit & 63); }
  bool Test(uint32_t bit) const { return (filter_[bit >> 6] >> (bit & 63)) & 1; }

  const BlockIndex& index_;
  const uint32_t block_;
  size_t whole_blocks_ = 0;
  std::vector<Signature> sigs_;
  std::vector<uint64_t> filter_;
  unsigned shift_ = 0;
};

// Rolls through one stretch of the old copy (windows starting in [from, to)) and records,
// per signature, an offset holding that block.
class Scanner {
 public:
  Scanner(const SignatureTable& table, const DeltaStop& stop)
      : table_(table), index_(table.index()), stop_(stop), block_(table.block()), found_at_(table.size(), -1) {}

  // Scans the stretch; false when `stop` asked to end.
  bool Scan(platform::InputFile& file, int64_t from, int64_t to, size_t chunk) {
    const int64_t size = file.Size();
    if (table_.size() == 0 || size < block_ || from >= to) return true;
    int64_t end = std::min(size, to - 1 + block_);  // past the last byte a window may hold
    const int64_t budget = 4 * ((to - from) / block_) + 256;
    // A small old copy is read whole, into a buffer of its size.
    const size_t capacity = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk) + block_, end - from));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    uint8_t* const buf = buffer.get();
    file.Seek(from);
    int64_t buf_start = from;  // the file offset of buf[0]
    size_t buf_len = 0;
    size_t i = 0;           // the window's start in buf
    bool summed = false;    // `sum` holds the window at i
    RollingSum sum;
    for (;;) {
      if (buf_start + static_cast<int64_t>(i) >= to) return true;  // the next stretch's window
      // The window and the byte after it must be in the buffer (or the stretch ends there).
      if (i + block_ >= buf_len && buf_start + static_cast<int64_t>(buf_len) < end) {
        if (stop_ && stop_()) return false;
        std::memmove(buf, buf + i, buf_len - i);
        buf_start += static_cast<int64_t>(i);
        buf_len -= i;
        i = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(capacity - buf_len, end - buf_start - buf_len));
        const size_t got = ReadFull(file, buf + buf_len, want);
        buf_len += got;
        if (got < want) end = buf_start + static_cast<int64_t>(buf_len);  // it became shorter
        continue;
      }
      if (i + block_ > buf_len) return true;  // the file ended (shorter than it said)
      if (!summed) {
        sum.Reset(buf + i, block_);
        summed = true;
      }
      // The positions where the window can roll on within the buffer, and within the stretch.
      const size_t roll_end =
          std::min<size_t>(buf_len - block_, static_cast<size_t>(std::max<int64_t>(to - buf_start, 0)));
      bool matched = false;
      for (; i < roll_end; ++i) {
        const uint32_t weak = sum.Value();
        if (table_.MayHold(weak)) {
          if (Match(weak, buf + i, buf_start + static_cast<int64_t>(i))) {
            matched = true;
            break;
          }
          // Weak sums that keep matching where the strong ones never do (an index made to
          // cost an MD5 per byte): what was found stands, the rest is fetched.
          if (false_alarms_ > budget) return true;
        }
        sum.Roll(buf[i], buf[i + block_]);
      }
      if (!matched && i == roll_end) {
        if (buf_start + static_cast<int64_t>(i) >= to) return true;
        // The window touches the end of what is read.
        if (buf_start + static_cast<int64_t>(buf_len) < end) continue;
        Match(sum.Value(), buf + i, buf_start + static_cast<int64_t>(i));
        return true;
      }
      if (found_ == table_.size()) return true;
      i += block_;
      summed = false;
    }
  }

  // Where this stretch holds signature `k`; -1 when it does not.
  int64_t FoundAt(size_t k) const { return found_at_[k]; }

 private:
  void Found(size_t k, int64_t at) {
    if (found_at_[k] < 0) {
      found_at_[k] = at;
      ++found_;
    }
  }

  // The window at `data` (old offset `at`) is one of the blocks: recorded when it is the
  // first place found for it.
  //
  // Where the old copy goes on as the new file does — the window right after the last
  // match, or at the block's own offset — an equal weak sum is taken for the next block
  // without its MD5: an unchanged stretch then costs the rolling sum alone, and the whole
  // file's digest, checked after the build, still stands between a rare weak collision
  // and a wrong file (the file is then fetched whole).
  bool Match(uint32_t weak, const uint8_t* data, int64_t at) {
    const size_t whole = table_.whole_blocks();
    size_t expected = whole;  // none
    if (at == next_at_) {
      expected = next_block_;
    } else if (at % block_ == 0) {
      expected = static_cast<size_t>(at / block_);
    }
    if (expected < whole && index_.weak[expected] == weak) {
      Found(table_.Find(expected), at);
      Follow(expected, at);
      return true;
    }
    size_t k = table_.FirstWithWeak(weak);
    if (k == table_.size()) return false;
    const uint64_t strong = StrongSum(data, block_);
    for (; k < table_.size() && table_[k].weak == weak; ++k) {
      if (table_[k].strong != strong) continue;
      Found(k, at);
      Follow(table_[k].block, at);
      return true;
    }
    ++false_alarms_;
    return false;
  }

  // After block `b` found at `at`, the old copy is expected to go on with block b + 1.
  void Follow(size_t b, int64_t at) {
    next_block_ = b + 1;
    next_at_ = at + block_;
  }

  const SignatureTable& table_;
  const BlockIndex& index_;
  const DeltaStop& stop_;
  const uint32_t block_;
  std::vector<int64_t> found_at_;  // per signature
  size_t found_ = 0;
  int64_t false_alarms_ = 0;  // strong sums computed in vain
  size_t next_block_ = 0;     // the block expected at next_at_
  int64_t next_at_ = -1;
};

// The old copy is scanned in stretches, one thread each: the rolling sum is most of a
// delta's work, and a large file's stretches are independent but for the windows that
// cross a border (each stretch reads one block past its end for them).
constexpr int64_t kMaxScanThreads = 8;

// Per whole block of the new file, an offset of the old copy that holds it (-1: none);
// false when `stop` asked to end.
bool ScanOldCopy(const SignatureTable& table, const std::string& old_path, int64_t size, const DeltaStop& stop,
                 int64_t stretch_bytes, std::vector<int64_t>& old_offsets) {
  const int64_t by_size = std::max<int64_t>(1, size / std::max<int64_t>(stretch_bytes, 1));
  const size_t stretches = static_cast<size_t>(std::min(by_size, kMaxScanThreads));
  // Stretch borders on whole blocks, so that the unchanged parts of a file line up at once.
  const int64_t step = (size / static_cast<int64_t>(stretches) / table.block() + 1) * table.block();
  std::vector<std::unique_ptr<Scanner>> scanners;
  std::vector<std::exception_ptr> errors(stretches);
  std::vector<char> ended(stretches, 0);
  const size_t chunk = stretches == 1 ? size_t{4} << 20 : size_t{1} << 20;
  for (size_t t = 0; t < stretches; ++t) scanners.push_back(std::make_unique<Scanner>(table, stop));
  auto scan = [&](size_t t) {
    try {
      platform::InputFile file(old_path);
      file.AdviseSequential();
      const int64_t from = step * static_cast<int64_t>(t);
      const int64_t to = t + 1 == stretches ? std::max(size, from) + 1 : step * static_cast<int64_t>(t + 1);
      ended[t] = scanners[t]->Scan(file, from, to, chunk) ? 1 : 0;
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  {
    std::vector<std::thread> threads;
    for (size_t t = 1; t < stretches; ++t) threads.emplace_back(scan, t);
    scan(0);
    for (std::thread& thread : threads) thread.join();
  }
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  for (char done : ended)
    if (!done) return false;
  for (size_t b = 0; b < table.whole_blocks(); ++b) {
    const size_t k = table.Find(b);
    old_offsets[b] = -1;
    for (const auto& scanner : scanners) {
      if (scanner->FoundAt(k) >= 0) {
        old_offsets[b] = scanner->FoundAt(k);
        break;
      }
    }
  }
  return true;
}

// Whether `length` bytes at `at` of the old copy are the block with these sums.
bool HoldsBlock(platform::InputFile& file, int64_t at, uint32_t length, uint32_t weak, uint64_t strong) {
  if (at < 0 || at + length > file.Size()) return false;
  std::vector<uint8_t> bytes(length);
  file.Seek(at);
  if (ReadFull(file, bytes.data(), length) != length) return false;
  return WeakSum(bytes.data(), length) == weak && StrongSum(bytes.data(), length) == strong;
}

// The pieces of the new file, from where each block was found.
DeltaPlan MakePlan(const BlockIndex& index, const std::vector<int64_t>& old_offsets) {
  DeltaPlan plan;
  auto add = [&](int64_t new_offset, int64_t length, int64_t old_offset) {
    if (!plan.pieces.empty()) {
      DeltaPiece& last = plan.pieces.back();
      const bool both_server = last.FromServer() && old_offset < 0;
      const bool old_run = !last.FromServer() && old_offset >= 0 && last.old_offset + last.length == old_offset;
      if (both_server || old_run) {
        last.length += length;
        return;
      }
    }
    plan.pieces.push_back({new_offset, length, old_offset});
  };
  for (size_t b = 0; b < index.BlockCount(); ++b) add(index.BlockOffset(b), index.BlockLength(b), old_offsets[b]);

  // Short stretches of old data between two fetched ranges are fetched along.
  std::vector<DeltaPiece> merged;
  for (size_t k = 0; k < plan.pieces.size(); ++k) {
    DeltaPiece piece = plan.pieces[k];
    const bool between_fetched = !piece.FromServer() && !merged.empty() && merged.back().FromServer() &&
                                 k + 1 < plan.pieces.size() && plan.pieces[k + 1].FromServer();
    if (between_fetched && piece.length <= kNearGapBytes) piece.old_offset = -1;
    if (piece.FromServer() && !merged.empty() && merged.back().FromServer()) {
      merged.back().length += piece.length;
    } else {
      merged.push_back(piece);
    }
  }
  plan.pieces = std::move(merged);
  for (const DeltaPiece& piece : plan.pieces) (piece.FromServer() ? plan.server_bytes : plan.local_bytes) += piece.length;
  return plan;
}

bool SameDigest(const std::string& a, const std::string& b) { return AsciiToUpper(a) == AsciiToUpper(b); }

}  // namespace

std::vector<ByteRange> DeltaPlan::ServerRanges() const {
  std::vector<ByteRange> ranges;
  for (const DeltaPiece& piece : pieces)
    if (piece.FromServer()) ranges.push_back({piece.new_offset, piece.new_offset + piece.length - 1});
  return ranges;
}

PlanOutcome PlanDelta(const BlockIndex& index, const std::string& old_path, const DeltaStop& stop,
                      int64_t stretch_bytes) {
  PlanOutcome outcome;
  std::vector<int64_t> old_offsets(index.BlockCount(), -1);
  try {
    std::optional<platform::InputFile> file;
    if (platform::FileExists(old_path)) file.emplace(old_path);
    if (file) {
      const SignatureTable table(index);
      if (!ScanOldCopy(table, old_path, file->Size(), stop, stretch_bytes, old_offsets)) {
        outcome.why = kStopped;
        return outcome;
      }
      // A short last block: where the old copy ends, or right after its predecessor's place.
      if (table.whole_blocks() < index.BlockCount()) {
        const size_t last = index.BlockCount() - 1;
        const uint32_t length = index.BlockLength(last);
        std::vector<int64_t> places = {file->Size() - length};
        if (last > 0 && old_offsets[last - 1] >= 0) places.push_back(old_offsets[last - 1] + index.block_size);
        for (int64_t at : places) {
          if (HoldsBlock(*file, at, length, index.weak[last], index.strong[last])) {
            old_offsets[last] = at;
            break;
          }
        }
      }
    }
  } catch (const platform::SystemError& e) {
    outcome.why = OldCopyUnreadable(old_path);
    outcome.detail = e.what();
    return outcome;
  }
  outcome.plan = MakePlan(index, old_offsets);
  if (outcome.plan.ServerRanges().size() > kMaxDeltaRanges) {
    outcome.why = kTooManyRanges;
    return outcome;
  }
  outcome.planned = true;
  return outcome;
}

DeltaResult BuildFromPlan(const BlockIndex& index, const DeltaPlan& plan, const std::string& old_path,
                          const std::string& expected_md5, RangeSource& source, const DeltaWriter& out,
                          const DeltaStop& stop, DigestCheck check) {
  DeltaResult result;
  auto fail = [&](std::string why, std::string detail = {}) {
    result.built = false;
    result.why = std::move(why);
    result.detail = std::move(detail);
    return result;
  };
  TMD5Context md5;
  MD5Init(md5);
  auto emit = [&](const char* data, size_t size) {
    out(data, size);
    if (check == DigestCheck::kHere) MD5Update(md5, data, size);
  };
  std::optional<platform::InputFile> old;
  size_t chunk = 0;  // the reads of the old copy: up to 1 MiB, no more than its longest piece
  for (const DeltaPiece& piece : plan.pieces)
    if (!piece.FromServer()) chunk = static_cast<size_t>(std::clamp<int64_t>(piece.length, chunk, 1 << 20));
  std::unique_ptr<uint8_t[]> buffer;
  int64_t expected_offset = 0;
  for (const DeltaPiece& piece : plan.pieces) {
    if (stop && stop()) return fail(kStopped);
    if (piece.new_offset != expected_offset || piece.length <= 0) return fail(kIndexDamaged);
    expected_offset += piece.length;
    if (piece.FromServer()) {
      const int64_t first = piece.new_offset, last = piece.new_offset + piece.length - 1;
      int64_t received = 0;
      bool overrun = false;
      std::exception_ptr write_error;
      RangeReceiver receive = [&](const char* data, size_t size) {
        if (overrun || write_error) return false;
        if (static_cast<int64_t>(size) > piece.length - received) {
          overrun = true;
          return false;
        }
        try {
          emit(data, size);
        } catch (...) {
          write_error = std::current_exception();
          return false;
        }
        received += static_cast<int64_t>(size);
        return true;
      };
      std::string problem;
      try {
        problem = source.Fetch(first, last, receive);
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (write_error) std::rethrow_exception(write_error);
      result.from_server += received;
      if (!problem.empty()) return fail(kServerGivesNoParts, problem);
      if (overrun || received != piece.length)
        return fail(kServerGivesNoParts, "байты " + std::to_string(first) + "-" + std::to_string(last) +
                                             ": получено " + (overrun ? "больше" : std::to_string(received)));
      continue;
    }
    try {
      if (!old) {
        old.emplace(old_path);
        buffer.reset(new uint8_t[chunk]);
      }
      old->Seek(piece.old_offset);
      for (int64_t left = piece.length; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, chunk));
        const size_t got = ReadFull(*old, buffer.get(), want);
        if (got != want) return fail(OldCopyUnreadable(old_path), "файл стал короче");
        emit(reinterpret_cast<const char*>(buffer.get()), got);
        left -= static_cast<int64_t>(got);
        result.from_old += static_cast<int64_t>(got);
      }
    } catch (const platform::SystemError& e) {
      return fail(OldCopyUnreadable(old_path), e.what());
    }
  }
  if (expected_offset != index.file_size) return fail(kIndexDamaged);
  result.built = true;
  if (check == DigestCheck::kByWriter) return result;
  TMD5Digest digest;
  MD5Final(digest, md5);
  const std::string built = MD5DigestToStr(digest);
  if (!SameDigest(built, index.FileDigest()) || !SameDigest(built, expected_md5))
    return fail(kDigestMismatch, built);
  return result;
}

PlanOutcome PlanFromIndex(std::string_view index_bytes, int64_t expected_size, const std::string& expected_md5,
                          const std::string& old_path, BlockIndex& index, const DeltaStop& stop,
                          int64_t stretch_bytes) {
  PlanOutcome outcome;
  std::string why;
  std::optional<BlockIndex> parsed = ParseBlockIndex(index_bytes, &why);
  if (!parsed) {
    outcome.why = kIndexDamaged;
    outcome.detail = why;
    return outcome;
  }
  if (parsed->file_size != expected_size || !SameDigest(parsed->FileDigest(), expected_md5)) {
    outcome.why = kIndexForOtherFile;
    return outcome;
  }
  index = std::move(*parsed);
  return PlanDelta(index, old_path, stop, stretch_bytes);
}

DeltaResult RebuildFromBlocks(std::string_view index_bytes, int64_t expected_size, const std::string& expected_md5,
                              const std::string& old_path, RangeSource& source, const DeltaWriter& out,
                              const DeltaStop& stop, int64_t stretch_bytes) {
  DeltaResult result;
  BlockIndex index;
  PlanOutcome planned = PlanFromIndex(index_bytes, expected_size, expected_md5, old_path, index, stop, stretch_bytes);
  if (!planned.planned) {
    result.why = planned.why;
    result.detail = planned.detail;
    return result;
  }
  return BuildFromPlan(index, planned.plan, old_path, expected_md5, source, out, stop);
}

std::string WholeFileLine(const std::string& name, const DeltaResult& result) {
  std::string line = "Файл " + name + " загружается целиком: " + result.why;
  if (!result.detail.empty()) line += " (" + result.detail + ")";
  return line;
}

}  // namespace norv

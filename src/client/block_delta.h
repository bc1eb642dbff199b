#pragma once
// A changed large file rebuilt from the blocks of its old local copy plus byte ranges of the
// new file from the server, rsync-style, by the new file's block index
// (common/block_index.h). Pure logic over files: the ranges come through RangeSource,
// which whoever runs this implements (HTTP Range requests).
//
//   1. PlanDelta scans the old copy once (in stretches, on several threads) with the
//      rolling weak sum (the strong sum on a weak hit, a block skipped on a match; where the
//      old copy simply goes on as the new file does, the weak sum alone), so that moved and
//      shifted data is found, and says for each piece of the new file where it comes from.
//   2. BuildFromPlan writes the new file in order: pieces of the old copy copied, the rest
//      fetched, each range checked for its exact length, and the whole result checked
//      against the index's MD5 and the manifest's.
// RebuildFromBlocks does both. Any trouble ends in a result that says "fetch the whole file"
// with a reason for the log; the output then holds garbage and must be discarded.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_index.h"

namespace norv {

// Past this many ranges to fetch, the whole file is cheaper than the requests.
inline constexpr size_t kMaxDeltaRanges = 512;
// Old data between two fetched ranges that is fetched along rather than copied, so that
// scattered changes do not cost a request each.
inline constexpr int64_t kNearGapBytes = 64 << 10;

// The old copy is scanned by several threads, each a stretch of at least this many bytes
// (and no more than 8 of them).
inline constexpr int64_t kScanStretchBytes = int64_t{64} << 20;

// Receives the bytes of a range as they arrive; false means "no more" (stop at once).
using RangeReceiver = std::function<bool(const char* data, size_t size)>;

class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Delivers bytes first..last (both included) of the new file through `receive`, in order.
  // "" when it delivered the range (the builder counts the bytes itself); otherwise why
  // not (the server's status, the transport's words), kept for the log.
  virtual std::string Fetch(int64_t first, int64_t last, const RangeReceiver& receive) = 0;
};

struct ByteRange {
  int64_t first = 0, last = 0;  // both included
};

// One piece of the new file and where its bytes come from.
struct DeltaPiece {
  int64_t new_offset = 0;
  int64_t length = 0;
  int64_t old_offset = -1;  // -1: from the server
  bool FromServer() const { return old_offset < 0; }
};

struct DeltaPlan {
  std::vector<DeltaPiece> pieces;  // in the new file's order, covering it exactly
  int64_t local_bytes = 0;         // copied from the old copy
  int64_t server_bytes = 0;        // to be fetched
  std::vector<ByteRange> ServerRanges() const;
};

struct DeltaResult {
  bool built = false;       // the output holds the new file, checked
  std::string why;          // when not: why the whole file is to be fetched (Russian)
  std::string detail;       // the source's or the system's own words, for the log ("" if none)
  int64_t from_old = 0;     // bytes taken from the old copy
  int64_t from_server = 0;  // bytes received from the source
};

// The bytes of the new file, in order. May throw (a full disk): that is no delta trouble
// and reaches the caller as it is.
using DeltaWriter = std::function<void(const char* data, size_t size)>;
// Asked between reads of a long scan or build; true stops it.
using DeltaStop = std::function<bool()>;

struct PlanOutcome {
  bool planned = false;
  DeltaPlan plan;
  std::string why, detail;  // when not planned
};

// Finds the new file's blocks in the old copy at `old_path` (a missing or empty copy gives a
// plan that fetches everything). Reads the old copy once, through a window per stretch.
PlanOutcome PlanDelta(const BlockIndex& index, const std::string& old_path, const DeltaStop& stop = {},
                      int64_t stretch_bytes = kScanStretchBytes);

// Who computes the built file's MD5: the builder, or the writer (a file sink that digests
// what it writes anyway, so that a large file is not hashed twice). Either way the build is
// not done before the digest is checked.
enum class DigestCheck { kHere, kByWriter };

// Writes the new file by `plan` into `out`. `expected_md5`: the manifest's digest of the
// file (any letter case).
DeltaResult BuildFromPlan(const BlockIndex& index, const DeltaPlan& plan, const std::string& old_path,
                          const std::string& expected_md5, RangeSource& source, const DeltaWriter& out,
                          const DeltaStop& stop = {}, DigestCheck check = DigestCheck::kHere);

// The downloaded index parsed, matched against the manifest's size and digest (into
// `index`), and planned: the first half of RebuildFromBlocks, for a caller that looks at the
// plan before it builds.
PlanOutcome PlanFromIndex(std::string_view index_bytes, int64_t expected_size, const std::string& expected_md5,
                          const std::string& old_path, BlockIndex& index, const DeltaStop& stop = {},
                          int64_t stretch_bytes = kScanStretchBytes);

// The whole road from the downloaded index: parsed, matched against the manifest's size and
// digest, planned, built. The lead's entry point.
DeltaResult RebuildFromBlocks(std::string_view index_bytes, int64_t expected_size,
                              const std::string& expected_md5, const std::string& old_path,
                              RangeSource& source, const DeltaWriter& out, const DeltaStop& stop = {},
                              int64_t stretch_bytes = kScanStretchBytes);

// "Файл <name> загружается целиком: <why>" for the run log.
std::string WholeFileLine(const std::string& name, const DeltaResult& result);

}  // namespace norv

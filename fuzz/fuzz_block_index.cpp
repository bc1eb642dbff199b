// The block index as a server may send it: whatever the bytes, a parsed index is consistent
// and reads back to the same bytes, and the plan and the rebuild over an old copy stay
// within the new file and end either refused or with exactly the bytes of its size.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/block_delta.h"
#include "common/block_index.h"
#include "platform/fs.h"

namespace {

// An old copy with repeats, zeros and noise, so that weak sums of the input do match.
const std::string& OldCopy() {
  static const std::string path = [] {
    std::string bytes(96 << 10, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 32 << 10; i < bytes.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(i < (64 << 10) ? i % 251 : x);
    }
    const std::string p = (std::filesystem::temp_directory_path() / "norv_fuzz_block_index.old").string();
    norv::platform::WriteWholeFile(p, bytes);
    return p;
  }();
  return path;
}

class ZeroRanges : public norv::RangeSource {
 public:
  std::string Fetch(int64_t first, int64_t last, const norv::RangeReceiver& receive) override {
    if (first < 0 || last < first) std::abort();
    static const char zeros[4096] = {};
    for (int64_t at = first; at <= last; at += sizeof zeros)
      if (!receive(zeros, static_cast<size_t>(std::min<int64_t>(sizeof zeros, last - at + 1)))) break;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto index = norv::ParseBlockIndex(bytes, &why);
  if (!index) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (index->block_size < norv::kMinBlockSize || index->block_size > norv::kMaxBlockSize) std::abort();
  const uint64_t blocks = (static_cast<uint64_t>(index->file_size) + index->block_size - 1) / index->block_size;
  if (index->BlockCount() != blocks || index->strong.size() != blocks) std::abort();
  if (norv::SerializeBlockIndex(*index) != bytes) std::abort();

  const norv::PlanOutcome planned = norv::PlanDelta(*index, OldCopy());
  if (!planned.planned) return 0;
  int64_t covered = 0;
  for (const norv::DeltaPiece& piece : planned.plan.pieces) {
    if (piece.new_offset != covered || piece.length <= 0) std::abort();
    if (!piece.FromServer() && piece.old_offset + piece.length > (96 << 10)) std::abort();
    covered += piece.length;
  }
  if (covered != index->file_size) std::abort();
  if (index->file_size > (1 << 20)) return 0;

  ZeroRanges source;
  int64_t written = 0;
  const norv::DeltaResult result = norv::BuildFromPlan(*index, planned.plan, OldCopy(), index->FileDigest(), source,
                                                       [&](const char*, size_t n) { written += static_cast<int64_t>(n); });
  if (result.built && written != index->file_size) std::abort();
  if (!result.built && result.why.empty()) std::abort();
  return 0;
}

/*
 * Checks the block index from both ends: files are written to a temporary folder, indexed,
 * serialized and parsed back, and the sums are compared with values recomputed straight from the
 * same bytes. A serialized index that is known to parse then becomes the base for damaged copies,
 * which the parser must refuse with a reason. The block size choice, the rolling sum and the
 * naming of index paths are pure calculations, checked against tables or a direct computation
 * without touching the disk.
 */
#include "common/block_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fs.h"
#include "support/test_support.h"

namespace norv {
namespace {

using test::Noise;

using test::Md5Hex;
using test::TempDir;
using test::WriteFile;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Overwrites in place, lowest byte first, the byte order of the index header. The string must
// already reach past the field, since indexing does not grow it.
void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void PutU64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(BlockIndex, ComputedIndexDescribesEveryBlockAndReadsBackAsWritten) {
  TempDir dir;
  // Not a multiple of the block size: the last block is short.
  const std::string bytes = Noise(3 * 1024 * 1024 + 1234, 5);
  WriteFile(dir / "f.bin", bytes);
  const BlockIndex index = ComputeBlockIndex(dir / "f.bin");
  // Fatal on failure, because the block size is a divisor in the checks below.
  ASSERT_EQ(index.block_size, ChooseBlockSize(static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(index.file_size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(index.FileDigest(), Md5Hex(bytes));
  // Rounds up so that the tail counts as a block: at 2048 bytes a block, 3146962 bytes make 1536
  // full blocks and one of 1234.
  ASSERT_EQ(index.BlockCount(), (bytes.size() + index.block_size - 1) / index.block_size);
  EXPECT_EQ(index.BlockLength(index.BlockCount() - 1), (bytes.size() % index.block_size));
  for (size_t b = 0; b < index.BlockCount(); ++b) {
    const std::string block = bytes.substr(index.BlockOffset(b), index.BlockLength(b));
    ASSERT_EQ(index.weak[b], WeakSum(Bytes(block), block.size())) << b;
    ASSERT_EQ(index.strong[b], StrongSum(Bytes(block), block.size())) << b;
  }

  const std::string serialized = SerializeBlockIndex(index);
  EXPECT_EQ(serialized.size(), kBlockIndexHeaderBytes + index.BlockCount() * kBlockEntryBytes);
  EXPECT_LE(serialized.size(), BlockIndexSizeLimit(index.file_size));
  std::string why;
  const std::optional<BlockIndex> read = ParseBlockIndex(serialized, &why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->block_size, index.block_size);
  EXPECT_EQ(read->file_size, index.file_size);
  // The digest is raw bytes, not text, so its contents are compared with memcmp.
  EXPECT_EQ(std::memcmp(read->file_md5, index.file_md5, 16), 0);
  EXPECT_EQ(read->weak, index.weak);
  EXPECT_EQ(read->strong, index.strong);
  // Writing the parsed index again also catches a field that parsing loses and the comparisons
  // above do not name.
  EXPECT_EQ(SerializeBlockIndex(*read), serialized);
}

TEST(BlockIndex, EmptyFileHasNoBlocks) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  const BlockIndex index = ComputeBlockIndex(dir / "empty");
  EXPECT_EQ(index.BlockCount(), 0u);
  EXPECT_EQ(index.FileDigest(), Md5Hex(""));
  // A header with no entries is valid here because its count is 0; the same length is refused
  // below when the header promises blocks.
  EXPECT_TRUE(ParseBlockIndex(SerializeBlockIndex(index)));
}

// The expected sizes equal the largest power of two not above the square root of the file size,
// held between 2048 and 65536. For 500 MiB the root is about 22897, which gives 16384; for 100 GiB
// it is 327680, which is held at 65536.
TEST(BlockIndex, BlockSizeGrowsWithTheFileWithinItsRange) {
  const struct {
    int64_t file_size;
    uint32_t block_size;
  } cases[] = {
      {0, 2048},
      {int64_t{4} << 20, 2048},
      {int64_t{16} << 20, 4096},
      {int64_t{500} << 20, 16384},
      {int64_t{2} << 30, 32768},
      {int64_t{100} << 30, 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseBlockSize(c.file_size), c.block_size) << c.file_size;
}

// The rolled sum of every window equals the sum computed afresh there.
TEST(BlockIndex, RollingSumFollowsTheWindow) {
  // The runs of 5000 equal bytes are longer than the largest window, so some windows hold only the
  // highest or only the lowest byte value.
  const std::string bytes = Noise(20000, 9) + std::string(5000, '\xFF') + std::string(5000, '\0');
  for (uint32_t length : {2048u, 4096u}) {
    RollingSum sum;
    sum.Reset(Bytes(bytes), length);
    for (size_t at = 0;; ++at) {
      ASSERT_EQ(sum.Value(), WeakSum(Bytes(bytes) + at, length)) << at;
      // Leaving here, after the check and before the roll, covers the last window without reading
      // a byte beyond the end.
      if (at + length == bytes.size()) break;
      sum.Roll(Bytes(bytes)[at], Bytes(bytes)[at + length]);
    }
  }
}

// Whatever an index claims, it is refused unless it is exactly what its header says, and
// refusing never reads past it nor sizes anything by its claims.
TEST(BlockIndex, DamagedOrHostileIndexesAreRefused) {
  TempDir dir;
  WriteFile(dir / "f.bin", Noise(100000, 3));
  const std::string good = SerializeBlockIndex(ComputeBlockIndex(dir / "f.bin"));
  const uint32_t block = 2048;
  // 100000 bytes make 48 full blocks and one of 1696, so 49.
  const uint64_t count = (100000 + block - 1) / block;
  // Without this, a base that never parsed would make every refusal below pass for the wrong
  // reason.
  ASSERT_TRUE(ParseBlockIndex(good));

  // Each change works on its own copy, so the cases do not add up.
  auto with = [&](auto change) {
    std::string s = good;
    change(s);
    return s;
  };
  const struct {
    const char* title;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", good.substr(0, kBlockIndexHeaderBytes - 1)},
      {"header alone", good.substr(0, kBlockIndexHeaderBytes)},
      {"last entry cut", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"wrong magic", with([](std::string& s) { s[0] = 'X'; })},
      {"unknown version", with([](std::string& s) { PutU32(s, 4, 2); })},
      {"block size 0", with([](std::string& s) { PutU32(s, 8, 0); })},
      {"block size below the range", with([](std::string& s) { PutU32(s, 8, 1024); })},
      {"block size above the range", with([](std::string& s) { PutU32(s, 8, 1 << 20); })},
      {"other strong length", with([](std::string& s) { PutU32(s, 12, 16); })},
      {"one block too many", with([&](std::string& s) { PutU64(s, 40, count + 1); })},
      {"one block too few", with([&](std::string& s) { PutU64(s, 40, count - 1); })},
      {"file larger than its blocks", with([&](std::string& s) { PutU64(s, 16, 100000 + block); })},
      {"huge count", with([](std::string& s) { PutU64(s, 40, uint64_t{1} << 62); })},
      {"huge file, matching count", with([](std::string& s) {
         PutU64(s, 16, uint64_t{1} << 49);
         // Size and count agree with each other here, at 2^38 blocks, so comparing those two
         // fields alone would not refuse it.
         PutU64(s, 40, (uint64_t{1} << 49) / 2048);
       })},
      {"absurd file size", with([](std::string& s) {
         PutU64(s, 16, ~uint64_t{0});
         // Divides first and adds one after, giving 2^53; the usual rounding up would overflow 64
         // bits at this size.
         PutU64(s, 40, ~uint64_t{0} / 2048 + 1);
       })},
      {"longer than any index", std::string(kMaxBlockIndexBytes + 1, '\0')},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a reason left by an earlier refusal cannot hide a missing one.
    std::string why;
    EXPECT_FALSE(ParseBlockIndex(c.bytes, &why)) << c.title;
    EXPECT_FALSE(why.empty()) << c.title;
  }
}

TEST(BlockIndex, PlacesBesideTheVersionFolder) {
  EXPECT_EQ(BlockIndexReleasePath("2.5.0.17", "data\\big file.bin"), "2.5.0.17.blocks/data/big file.bin.blk");
  EXPECT_EQ(BlockIndexAddress("http://h/app/", "2.5.0.17", "data\\big file.bin"),
            "http://h/app/2.5.0.17.blocks/data/big%20file.bin.blk");
  // The local path uses the platform's delimiter, while the release path and the address use
  // forward slashes everywhere.
  const std::string sep(1, platform::PathDelim());
  EXPECT_EQ(BlockIndexRootPath("2.5.0.17", "data\\big.bin"), "2.5.0.17.blocks" + sep + "data" + sep + "big.bin.blk");
  // A limit of 0 is the answer for sizes that can have no index, whether negative or too large.
  EXPECT_EQ(BlockIndexSizeLimit(-1), 0u);
  EXPECT_EQ(BlockIndexSizeLimit(int64_t{1} << 60), 0u);
}

}  // namespace
}  // namespace norv

#pragma once
// The block index of a large release file: what a client needs to rebuild the new file from
// the blocks of its old copy plus byte ranges of the new one from the server.
//
// -mkrel writes one for every installation file of kBlockIndexThreshold bytes or more, at
//   <release root>/<version>.blocks/<file path>.blk     (levels as in the version folder)
// beside the version folder, never inside it: UPDATE.XML and VERSION.XML stay as they
// were, and a client that knows nothing of indexes never asks for one. Signed releases sign
// each index like the other release files ("<index>.sig", release path
// "<version>.blocks/<file path with "/">.blk").
//
// The file, little-endian throughout:
//   "NVBI"            magic
//   u32 version       1
//   u32 block size    kMinBlockSize .. kMaxBlockSize
//   u32 strong bytes  8
//   u64 file size
//   u8[16]            MD5 of the whole file
//   u64 block count   ceil(file size / block size)
//   per block: u32 weak sum (rolling, rsync's a/b sum), u8[8] first bytes of the block's MD5
// The last block is shorter when the size is no multiple of the block size. Nothing follows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

inline constexpr int64_t kBlockIndexThreshold = int64_t{4} << 20;
inline constexpr uint32_t kMinBlockSize = 2048;
inline constexpr uint32_t kMaxBlockSize = 65536;
inline constexpr size_t kBlockIndexHeaderBytes = 48;
inline constexpr size_t kBlockEntryBytes = 12;
// No index is longer, whatever it claims (about 1.4 million blocks: 87 GiB in 64 KiB blocks).
inline constexpr size_t kMaxBlockIndexBytes = size_t{16} << 20;
// The largest file an index can describe (in 64 KiB blocks); larger ones get none.
inline constexpr int64_t kLargestIndexedFile =
    int64_t{kMaxBlockSize} * ((kMaxBlockIndexBytes - kBlockIndexHeaderBytes) / kBlockEntryBytes);
// The sibling folder of a version's indexes, and the ending of each index.
inline constexpr const char* kBlockFolderSuffix = ".blocks";
inline constexpr const char* kBlockIndexSuffix = ".blk";

struct BlockIndex {
  uint32_t block_size = 0;
  int64_t file_size = 0;
  uint8_t file_md5[16] = {};
  std::vector<uint32_t> weak;    // one per block
  std::vector<uint64_t> strong;  // one per block: the MD5's first 8 bytes, little-endian

  size_t BlockCount() const { return weak.size(); }
  int64_t BlockOffset(size_t i) const { return static_cast<int64_t>(i) * block_size; }
  uint32_t BlockLength(size_t i) const;
  // The whole-file digest as the manifest writes it (32 upper-case hexadecimal digits).
  std::string FileDigest() const;
};

// The block size for a file of `file_size` bytes: about its square root (rsync's balance
// between the index's size and what one changed byte costs), a power of two in range.
uint32_t ChooseBlockSize(int64_t file_size);

// rsync's weak checksum of `length` bytes: a = sum of the bytes, b = sum of a's running
// values, 16 bits each, b in the upper half. Rolled one byte on by RollingSum below.
uint32_t WeakSum(const uint8_t* data, size_t length);
uint64_t StrongSum(const uint8_t* data, size_t length);

// The running weak sum of a window of fixed length sliding through a file.
class RollingSum {
 public:
  void Reset(const uint8_t* data, uint32_t length);
  // The window moves one byte on: `out` leaves at its front, `in` enters at its back.
  void Roll(uint8_t out, uint8_t in) {
    a_ += in - out;
    b_ += a_ - length_ * out;
  }
  uint32_t Value() const { return (a_ & 0xFFFF) | (b_ << 16); }

 private:
  uint32_t a_ = 0, b_ = 0, length_ = 0;
};

// Reads the file once and computes its index; `idle` runs between reads (the window's
// messages). Throws platform::SystemError when it cannot be read, when it changes size
// while it is read, or when it is too large for an index.
BlockIndex ComputeBlockIndex(const std::string& path, const std::function<void()>& idle = {});

std::string SerializeBlockIndex(const BlockIndex& index);

// The index in `bytes`, checked strictly: magic, version, block size in range, the block
// count that the file size gives, the exact length, at most kMaxBlockIndexBytes. Nothing
// else is trusted. On refusal `why` (when given) says what is wrong, in Russian.
std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes, std::string* why = nullptr);

// The most bytes an index of a file of `file_size` bytes can hold (smallest blocks), for
// capping its download; 0 when no index can describe such a file.
size_t BlockIndexSizeLimit(int64_t file_size);

// Where the index of the file `wire_name` ("\" between levels) of `version` lies: below the
// release root (native separators), as the path its signature binds, and on the server.
std::string BlockIndexRootPath(const std::string& version, const std::string& wire_name);
std::string BlockIndexReleasePath(const std::string& version, const std::string& wire_name);
std::string BlockIndexAddress(const std::string& base, const std::string& version,
                              const std::string& wire_name);

}  // namespace norv

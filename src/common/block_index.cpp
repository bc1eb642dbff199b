#include "common/block_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/manifest_names.h"
#include "common/md5.h"
#include "common/paths.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

constexpr char kMagic[4] = {'N', 'V', 'B', 'I'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kStrongBytes = 8;
// Far beyond any installation file; keeps the arithmetic below away from overflow.
constexpr int64_t kLargestFile = int64_t{1} << 50;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t GetU64(const unsigned char* p) { return GetU32(p) | uint64_t{GetU32(p + 4)} << 32; }

uint64_t BlockCountFor(int64_t file_size, uint32_t block_size) {
  return (static_cast<uint64_t>(file_size) + block_size - 1) / block_size;
}

// As many bytes as `n`, fewer only at the end of the file.
size_t ReadFull(platform::InputFile& file, uint8_t* buffer, size_t n) {
  size_t got = 0;
  for (size_t step; got < n && (step = file.Read(buffer + got, n - got)) > 0;) got += step;
  return got;
}

std::string WithSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

uint32_t BlockIndex::BlockLength(size_t i) const {
  const int64_t rest = file_size - BlockOffset(i);
  return static_cast<uint32_t>(std::min<int64_t>(rest, block_size));
}

std::string BlockIndex::FileDigest() const { return MD5DigestToStr(file_md5); }

uint32_t ChooseBlockSize(int64_t file_size) {
  const double root = std::sqrt(static_cast<double>(std::max<int64_t>(file_size, 0)));
  uint32_t size = kMinBlockSize;
  while (size < kMaxBlockSize && size * 2.0 <= root) size *= 2;
  return size;
}

namespace {
// a = sum of the bytes, b = sum of a's running values = sum of (length - i) * byte i: written
// as the second, the loop has no chain from one byte to the next and the compiler widens it.
void SumBytes(const uint8_t* data, size_t length, uint32_t& a, uint32_t& b) {
  uint32_t sa = 0, sb = 0;
  const uint32_t n = static_cast<uint32_t>(length);
  for (uint32_t i = 0; i < n; ++i) {
    sa += data[i];
    sb += (n - i) * uint32_t{data[i]};
  }
  a = sa;
  b = sb;
}
}  // namespace

uint32_t WeakSum(const uint8_t* data, size_t length) {
  uint32_t a, b;
  SumBytes(data, length, a, b);
  return (a & 0xFFFF) | (b << 16);
}

uint64_t StrongSum(const uint8_t* data, size_t length) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, data, length);
  TMD5Digest digest;
  MD5Final(digest, context);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
  return value;
}

void RollingSum::Reset(const uint8_t* data, uint32_t length) {
  length_ = length;
  SumBytes(data, length, a_, b_);
}

BlockIndex ComputeBlockIndex(const std::string& path, const std::function<void()>& idle) {
  platform::InputFile file(path);
  file.AdviseSequential();
  BlockIndex index;
  index.file_size = file.Size();
  index.block_size = ChooseBlockSize(index.file_size);
  const uint64_t count = BlockCountFor(index.file_size, index.block_size);
  if (index.file_size > kLargestFile || kBlockIndexHeaderBytes + count * kBlockEntryBytes > kMaxBlockIndexBytes)
    throw platform::SystemError("Файл " + path + " слишком велик для указателя блоков");
  index.weak.reserve(count);
  index.strong.reserve(count);

  // Whole blocks per read (block sizes are powers of two up to 64 KiB).
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  TMD5Context whole;
  MD5Init(whole);
  int64_t total = 0;
  for (;;) {
    if (idle) idle();
    const size_t got = ReadFull(file, buffer.get(), kChunk);
    MD5Update(whole, buffer.get(), got);
    for (size_t at = 0; at < got; at += index.block_size) {
      const size_t length = std::min<size_t>(index.block_size, got - at);
      index.weak.push_back(WeakSum(buffer.get() + at, length));
      index.strong.push_back(StrongSum(buffer.get() + at, length));
    }
    total += static_cast<int64_t>(got);
    if (got < kChunk) break;
  }
  MD5Final(index.file_md5, whole);
  if (total != index.file_size || index.weak.size() != count)
    throw platform::SystemError("Файл " + path + " изменился, пока строился указатель блоков");
  return index;
}

std::string SerializeBlockIndex(const BlockIndex& index) {
  std::string out;
  out.reserve(kBlockIndexHeaderBytes + index.BlockCount() * kBlockEntryBytes);
  out.append(kMagic, 4);
  PutU32(out, kFormatVersion);
  PutU32(out, index.block_size);
  PutU32(out, kStrongBytes);
  PutU64(out, static_cast<uint64_t>(index.file_size));
  out.append(reinterpret_cast<const char*>(index.file_md5), 16);
  PutU64(out, index.BlockCount());
  for (size_t i = 0; i < index.BlockCount(); ++i) {
    PutU32(out, index.weak[i]);
    PutU64(out, index.strong[i]);
  }
  return out;
}

std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes, std::string* why) {
  auto refuse = [&](const char* what) -> std::optional<BlockIndex> {
    if (why) *why = what;
    return std::nullopt;
  };
  if (bytes.size() > kMaxBlockIndexBytes) return refuse("указатель блоков слишком длинный");
  if (bytes.size() < kBlockIndexHeaderBytes) return refuse("указатель блоков обрезан");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kMagic, 4) != 0) return refuse("это не указатель блоков");
  if (GetU32(p + 4) != kFormatVersion) return refuse("неизвестная версия указателя блоков");
  BlockIndex index;
  index.block_size = GetU32(p + 8);
  if (index.block_size < kMinBlockSize || index.block_size > kMaxBlockSize)
    return refuse("недопустимый размер блока в указателе блоков");
  if (GetU32(p + 12) != kStrongBytes) return refuse("неизвестная длина контрольных сумм в указателе блоков");
  const uint64_t file_size = GetU64(p + 16);
  if (file_size > static_cast<uint64_t>(kLargestFile)) return refuse("недопустимый размер файла в указателе блоков");
  index.file_size = static_cast<int64_t>(file_size);
  std::memcpy(index.file_md5, p + 24, 16);
  const uint64_t count = GetU64(p + 40);
  if (count != BlockCountFor(index.file_size, index.block_size))
    return refuse("число блоков в указателе не соответствует размеру файла");
  // count is bounded by the size check above only once it fits the bytes at hand.
  if (count > (bytes.size() - kBlockIndexHeaderBytes) / kBlockEntryBytes ||
      kBlockIndexHeaderBytes + count * kBlockEntryBytes != bytes.size())
    return refuse("длина указателя блоков не соответствует числу блоков");
  index.weak.resize(count);
  index.strong.resize(count);
  const unsigned char* entry = p + kBlockIndexHeaderBytes;
  for (uint64_t i = 0; i < count; ++i, entry += kBlockEntryBytes) {
    index.weak[i] = GetU32(entry);
    index.strong[i] = GetU64(entry + 4);
  }
  return index;
}

size_t BlockIndexSizeLimit(int64_t file_size) {
  if (file_size < 0 || file_size > kLargestFile) return 0;
  const uint64_t bytes = kBlockIndexHeaderBytes + BlockCountFor(file_size, kMinBlockSize) * kBlockEntryBytes;
  return static_cast<size_t>(std::min<uint64_t>(bytes, kMaxBlockIndexBytes));
}

std::string BlockIndexRootPath(const std::string& version, const std::string& wire_name) {
  return FromWireName(version + kBlockFolderSuffix + "\\" + wire_name + kBlockIndexSuffix);
}

std::string BlockIndexReleasePath(const std::string& version, const std::string& wire_name) {
  return version + kBlockFolderSuffix + "/" + WithSlashes(wire_name) + kBlockIndexSuffix;
}

std::string BlockIndexAddress(const std::string& base, const std::string& version,
                              const std::string& wire_name) {
  return base + EncodeUrlPath(version + kBlockFolderSuffix) + "/" + EncodeUrlPath(wire_name + kBlockIndexSuffix);
}

}  // namespace norv

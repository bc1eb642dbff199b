// Writes past the system's cache: whatever the mix of aligned and unaligned writes, and
// whether or not the file system takes them, the file holds exactly the bytes written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "platform/fs.h"
#include "support/test_support.h"

namespace {

namespace p = norv::platform;
using norv::test::Noise;
using norv::test::ReadFile;
using norv::test::TempDir;

constexpr size_t kAlign = p::kCacheBypassAlignment;

struct AlignedBuffer {
  explicit AlignedBuffer(size_t size)
      : data(static_cast<char*>(::operator new[](size + kAlign, std::align_val_t{kAlign}))) {}
  ~AlignedBuffer() { ::operator delete[](data, std::align_val_t{kAlign}); }
  char* data;
};

// Writes `bytes` in the pieces given (offset into the aligned buffer, length), in order.
std::string WriteInPieces(const std::string& path, const std::string& bytes,
                          std::initializer_list<std::pair<size_t, size_t>> pieces) {
  AlignedBuffer buffer(bytes.size() + kAlign);
  p::OutputFile file(path);
  file.BypassCache();
  size_t done = 0;
  for (const auto& [shift, length] : pieces) {
    // The piece is copied to `shift` bytes past an aligned address.
    std::memcpy(buffer.data + shift, bytes.data() + done, length);
    file.Write(buffer.data + shift, length);
    done += length;
  }
  EXPECT_EQ(done, bytes.size());
  file.Sync();
  file.Close();
  return ReadFile(path);
}

void ExpectExactWhateverTheMix(const std::string& folder) {
  const std::string bytes = Noise(64 * kAlign + 1000, 11);
  const struct {
    const char* title;
    std::initializer_list<std::pair<size_t, size_t>> pieces;
  } cases[] = {
      {"aligned blocks, then a short end", {{0, 32 * kAlign}, {0, 32 * kAlign}, {0, 1000}}},
      {"an unaligned address", {{0, 16 * kAlign}, {7, 16 * kAlign}, {0, 32 * kAlign + 1000}}},
      {"an unaligned length moves the position off the blocks",
       {{0, 100}, {0, 16 * kAlign}, {0, 16 * kAlign}, {0, 32 * kAlign + 900}}},
      {"a short piece between aligned ones", {{0, 8 * kAlign}, {0, 1000}, {0, 8 * kAlign}, {0, 48 * kAlign}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string path = folder + "/bypass.bin";
    EXPECT_TRUE(WriteInPieces(path, bytes, c.pieces) == bytes);
    std::filesystem::remove(path);
  }
}

TEST(OutputFileBypassingTheCache, HoldsExactlyTheBytesWritten) {
  TempDir dir;
  ExpectExactWhateverTheMix(dir.path());
}

TEST(OutputFileBypassingTheCache, AFileSystemWithoutItTakesTheWritesThroughTheCache) {
  // tmpfs has no disk to write to past the cache (older kernels refuse O_DIRECT there).
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const std::string folder = "/dev/shm/norv-bypass-" + std::to_string(std::hash<std::string>{}(TempDir().path()));
  std::filesystem::create_directories(folder);
  ExpectExactWhateverTheMix(folder);
  std::filesystem::remove_all(folder);
}

}  // namespace

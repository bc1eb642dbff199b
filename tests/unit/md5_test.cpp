#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

using norv::test::Md5Hex;
using norv::test::TempDir;
using norv::test::WriteFile;

// Bytes that repeat neither within a block nor from block to block. The expected digests
// below were taken from md5sum over files holding these bytes.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 8));
  return bytes;
}

std::string DigestOfFile(const std::string& path) {
  TMD5Digest digest;
  MD5File(path, digest);
  return MD5DigestToStr(digest);
}

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Md5, Rfc1321TestSuite) {
  const Vector vectors[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  TempDir dir;
  for (const auto& v : vectors) {
    SCOPED_TRACE("input \"" + v.input + "\"");
    EXPECT_EQ(Md5Hex(v.input), v.digest);
    WriteFile(dir / "f", v.input);
    EXPECT_EQ(DigestOfFile(dir / "f"), v.digest);
  }
}

// Lengths on both sides of 56 (where the length no longer fits the last block) and of a
// full block, as buffers and as files.
TEST(Md5, PaddingEdges) {
  const struct {
    size_t size;
    const char* digest;
  } cases[] = {
      {0, "D41D8CD98F00B204E9800998ECF8427E"},  {1, "93B885ADFE0DA089CDF634904FD59F71"},
      {55, "8D24280288A696559FD8D5AA1B6D8C6E"}, {56, "EF2C72B7254C92459E498EDDD4ACE573"},
      {63, "C4C8C6D513F4E1604EB18508A1769364"}, {64, "A2FCB39A253B9B785B1F97518FA37683"},
      {65, "E49FE82D0BB12967A196C85DE313E446"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    EXPECT_EQ(Md5Hex(Pattern(c.size)), c.digest);
    WriteFile(dir / "f", Pattern(c.size));
    EXPECT_EQ(DigestOfFile(dir / "f"), c.digest);
  }
}

// Pieces that leave the buffer partly filled, fill it exactly, and carry whole blocks past it.
TEST(Md5, UpdateInPiecesMatchesOneShot) {
  const std::string data = Pattern(10007);
  const char* expected = "B6D88404A005F6071494C340EA6B316E";
  ASSERT_EQ(Md5Hex(data), expected);

  const std::vector<std::vector<size_t>> splits = {
      {1}, {3}, {63}, {64}, {65}, {127}, {1, 62, 1, 64, 129, 7}, {55, 9, 200, 1000, 4097},
      {0, 5, 0, 4096}};
  for (const auto& split : splits) {
    TMD5Context context;
    MD5Init(context);
    size_t offset = 0;
    for (size_t i = 0; offset < data.size(); ++i) {
      const size_t n = std::min(split[i % split.size()], data.size() - offset);
      MD5Update(context, data.data() + offset, n);
      offset += n;
    }
    TMD5Digest digest;
    MD5Final(digest, context);
    EXPECT_EQ(MD5DigestToStr(digest), expected) << "first piece " << split[0];
  }
}

// A digest taken on from a checkpoint ends as the one that went through every byte; a
// context with bytes waiting in its buffer gives no checkpoint.
TEST(Md5, GoingOnFromACheckpointGivesTheWholeDigest) {
  const std::string data = Pattern(10007);
  for (size_t at : {size_t{0}, size_t{64}, size_t{4096}, size_t{9984}}) {
    TMD5Context first;
    MD5Init(first);
    MD5Update(first, data.data(), at);
    TMD5Checkpoint point;
    ASSERT_TRUE(MD5Checkpoint(first, point)) << at;
    EXPECT_EQ(point.offset, static_cast<int64_t>(at));
    TMD5Context rest;
    MD5Resume(rest, point);
    MD5Update(rest, data.data() + at, data.size() - at);
    TMD5Digest digest;
    MD5Final(digest, rest);
    EXPECT_EQ(MD5DigestToStr(digest), "B6D88404A005F6071494C340EA6B316E") << at;
  }
  TMD5Context odd;
  MD5Init(odd);
  MD5Update(odd, data.data(), 100);
  TMD5Checkpoint point;
  EXPECT_FALSE(MD5Checkpoint(odd, point));
}

TEST(Md5, TransformCompressesOnePaddedBlock) {
  // "abc" padded by hand: 0x80, zeros, then the bit length 24 least significant byte first.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[56] = 24;
  TMD5Context context;
  MD5Init(context);
  MD5Transform(context.state, block);
  TMD5Digest digest;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context.state[i] >> (8 * j));
  EXPECT_EQ(MD5DigestToStr(digest), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  TMD5Context context;
  MD5Init(context);
  context.count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits
  const uint8_t byte = 0;
  MD5Update(context, &byte, 1);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
  MD5Update(context, &byte, 1);
  EXPECT_EQ(context.count[0], 8u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, FinalWipesTheContext) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, "abcdefghij", 10);
  TMD5Digest digest;
  MD5Final(digest, context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof context), std::vector<uint8_t>(sizeof context, 0));
}

TEST(Md5, DigestToStrIsUpperCaseHexHighHalfFirst) {
  const TMD5Digest digest = {0x00, 0x01, 0x0A, 0x10, 0x2B, 0x3C, 0x4D, 0x5E,
                             0x6F, 0x70, 0x89, 0x9A, 0xAB, 0xCD, 0xEF, 0xFF};
  EXPECT_EQ(MD5DigestToStr(digest), "00010A102B3C4D5E6F70899AABCDEFFF");
}

// Sizes below, at and above whole multiples of the read size: reading must stop at the
// file's end and must not mistake a full read for the last one.
TEST(Md5Stream, DigestsFromTheStartAndRestoresThePosition) {
  const struct {
    size_t size;
    const char* digest;
  } cases[] = {
      {10007, "B6D88404A005F6071494C340EA6B316E"},
      {131072, "B0B1065876CC9C4DBEB073DA1E0EF837"},
      {200001, "4E05EB0F3148B2CA0FC7D4C1B5E172D8"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    WriteFile(dir / "f", Pattern(c.size));
    norv::platform::InputFile file(dir / "f");
    file.Seek(static_cast<int64_t>(c.size / 3));
    TMD5Digest digest;
    MD5Stream(file, digest);
    EXPECT_EQ(MD5DigestToStr(digest), c.digest);
    EXPECT_EQ(file.Position(), static_cast<int64_t>(c.size / 3));
    // Reading on continues where the caller left off.
    char byte = 0;
    ASSERT_EQ(file.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, Pattern(c.size)[c.size / 3]);
  }
}

TEST(Md5Stream, ReadErrorReachesTheCallerAfterThePositionIsRestored) {
  // The process's own memory: address 0 is never mapped, so reading from the start fails.
  std::unique_ptr<norv::platform::InputFile> file;
  try {
    file = std::make_unique<norv::platform::InputFile>("/proc/self/mem");
  } catch (const norv::platform::SystemError&) {
    GTEST_SKIP() << "no /proc/self/mem to produce a read error";
  }
  const auto here = reinterpret_cast<std::uintptr_t>(&file);
  file->Seek(static_cast<int64_t>(here));
  TMD5Digest digest;
  EXPECT_THROW(MD5Stream(*file, digest), norv::platform::SystemError);
  EXPECT_EQ(file->Position(), static_cast<int64_t>(here));
}

TEST(Md5File, MissingFileThrows) {
  TempDir dir;
  TMD5Digest digest;
  EXPECT_THROW(MD5File(dir / "missing.bin", digest), norv::platform::SystemError);
}

// Reads 4 GiB (a sparse file, so it costs time but no disk): byte counts and positions
// beyond 32 bits.
TEST(Md5File, LargeSparseFileOver4GiB) {
  TempDir dir;
  const std::string path = dir / "large.bin";
  const uint64_t four_gib = uint64_t{1} << 32;
  {
    std::ofstream out(path, std::ios::binary);
    out << "head";
  }
  std::filesystem::resize_file(path, four_gib + 100);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(four_gib - 2));
    out << "edge";  // straddles the 4 GiB mark
    out.seekp(static_cast<std::streamoff>(four_gib + 96));
    out << "tail";
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(std::filesystem::file_size(path), four_gib + 100);
  EXPECT_EQ(DigestOfFile(path), "A93F5D85321C565E836882CBFB37AD39");
}

}  // namespace

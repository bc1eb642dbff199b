// Block indexes of the real executable's releases: -mkrel writes one per large file beside
// the version folder (signed with the release), -publish copies them before the version's
// manifest and prunes them with their version.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/block_index.h"
#include "platform/signature.h"
#include "process/process_fixtures.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

using test::Noise;

namespace fs = std::filesystem;

// 4 MiB, 4194304 bytes. The tests use sizes of exactly this and one byte less, because the limit
// is inclusive: a file of this size gets an index.
constexpr size_t kThreshold = 4 << 20;

// Every file below `folder` by its path relative to it ("/" between levels).
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  // Directories are walked but not listed, so an empty one goes unnoticed. A missing folder makes
  // the iterator throw, which fails the test instead of giving an empty set.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) names.insert(fs::relative(it->path(), folder).generic_string());
  return names;
}

// The index read back and held against the file's bytes, sums computed here.
void ExpectIndexOf(const std::string& file, const std::string& index_bytes) {
  std::string why;
  const std::optional<BlockIndex> index = ParseBlockIndex(index_bytes, &why);
  // A fatal assertion in this helper leaves only the helper; the calling test is marked failed but
  // runs on.
  ASSERT_TRUE(index) << why;
  ASSERT_EQ(index->file_size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(index->FileDigest(), proc::Md5Hex(file));
  const size_t block = index->block_size;
  // Rounded up so that a short tail counts as a block: 10 bytes in blocks of 4 give (10 + 3) / 4 =
  // 3.
  ASSERT_EQ(index->BlockCount(), (file.size() + block - 1) / block);
  for (size_t b = 0; b < index->BlockCount(); ++b) {
    // substr stops at the end of the file, so the last block is summed over its real bytes without
    // padding.
    const std::string bytes = file.substr(b * block, block);
    // Rolling sum in two halves: a adds the bytes, s adds each running value of a. Bytes 1, 2, 3
    // give a = 6 and s = 1 + 3 + 6 = 10, stored as 10 << 16 | 6 = 655366. Wrapping at 32 bits does
    // no harm, as just the low 16 bits of each half are kept.
    uint32_t a = 0, s = 0;
    for (unsigned char c : bytes) {
      a += c;
      s += a;
    }
    ASSERT_EQ(index->weak[b], (a & 0xFFFF) | (s << 16)) << b;
    const std::string md5 = proc::Md5Hex(bytes);
    uint64_t strong = 0;
    // The first eight digest bytes read as a little-endian number: starting from byte 7 leaves
    // byte 0 lowest, so a digest beginning 0102030405060708 gives 0x0807060504030201.
    for (int i = 7; i >= 0; --i) strong = strong << 8 | std::stoul(md5.substr(2 * i, 2), nullptr, 16);
    ASSERT_EQ(index->strong[b], strong) << b;
  }
}

bool SignedFor(const std::string& release_path, const std::string& bytes, const std::string& signature) {
  // The signed message is a fixed header line, the path within the release and then the raw bytes.
  // A signature therefore fails for the same bytes under another path.
  const std::string key = platform::DecodeBase64(ReadFile(std::string(NORV_FIXTURES_DIR) + "/signature/test-key.pub.b64"));
  return platform::VerifySignature(key, "UpdateNorv signature 1\n" + release_path + "\n" + bytes, signature);
}

// A program folder whose main application is a script with its version beside it, a
// release root and a server folder.
struct Releases {
  // Must stay the first member: the paths below are built from it during initialization.
  TempDir root;
  std::string prog = root / "prog", tmp = root / "tmp", R = root / "RELESE", www = root / "www";
  std::string exe;

  Releases() {
    exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    fs::create_directories(R);
    fs::create_directories(www);
    WriteFile(prog + "/updconf.ini",
              "[update]\r\nURL=http://example.invalid/\r\nMainFile=app.sh\r\n"
              "[excludes]\r\n1=updconf.ini\r\n2=INCLUDE_VERSION.txt\r\n");
    WriteFile(prog + "/app.sh", "#!/bin/sh\n");
  }

  RunOptions Options(bool signing, const std::map<std::string, std::string>& env = {}) const {
    RunOptions options = proc::Headless(prog, tmp);
    // Signing is switched on by this variable alone; without it -mkrel still succeeds but writes
    // no signatures.
    if (signing) options.env["UPDATENORV_SIGNING_KEY"] = std::string(NORV_FIXTURES_DIR) + "/signature/test-key.pem";
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
  }

  // Files written by an earlier call stay in the program folder and go into the next release too,
  // unless the test removes them.
  void Release(const std::string& version, const std::map<std::string, std::string>& files, bool signing = true) {
    WriteFile(prog + "/app.sh.version", version + "\n");
    for (const auto& [name, bytes] : files) WriteFile(prog + "/" + name, bytes);
    const ProcessResult r = test::Run(exe, {"-mkrel"}, Options(signing));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST(BlockIndexRelease, FilesFromTheThresholdUpGetASignedIndexBesideTheVersionFolder) {
  Releases p;
  const std::map<std::string, std::string> files = {
      {"data/big.bin", Noise(kThreshold + 5000, 1)},
      {"edge.bin", Noise(kThreshold, 2)},
      {"under.bin", Noise(kThreshold - 1, 3)},
      {"small.txt", "small"},
  };
  p.Release("3.0", files);
  const std::string blocks = p.R + "/3.0.blocks";
  // Comparing the whole set also proves that under.bin, one byte short of the limit, and small.txt
  // got no index.
  ASSERT_EQ(Names(blocks), (std::set<std::string>{"data/big.bin.blk", "data/big.bin.blk.sig", "edge.bin.blk",
                                                  "edge.bin.blk.sig"}));
  for (const std::string name : {"data/big.bin", "edge.bin"}) {
    SCOPED_TRACE(name);
    const std::string index = ReadFile(blocks + "/" + name + ".blk");
    ExpectIndexOf(files.at(name), index);
    const std::string signature = ReadFile(blocks + "/" + name + ".blk.sig");
    EXPECT_TRUE(SignedFor("3.0.blocks/" + name + ".blk", index, signature));
    EXPECT_FALSE(SignedFor("3.0/" + name + ".blk", index, signature));  // the place is bound
  }
  // The version folder and its manifest are as without indexes.
  for (const std::string& name : Names(p.R + "/3.0")) EXPECT_EQ(name.find(".blk"), std::string::npos) << name;
  EXPECT_EQ(ReadFile(p.R + "/3.0/UPDATE.XML").find(".blk"), std::string::npos);
}

TEST(BlockIndexRelease, SmallFilesGetNoneAndAnUnsignedReleaseNoSignatures) {
  {
    Releases p;
    p.Release("1.0", {{"under.bin", Noise(kThreshold - 1, 3)}, {"a.txt", "a"}});
    // With no large file the folder itself must be absent, not merely empty.
    EXPECT_FALSE(Exists(p.R + "/1.0.blocks"));
    EXPECT_EQ(proc::TopLevel(p.R), (std::set<std::string>{"1.0", "VERSION.XML", "VERSION.XML.sig", "UPDATENORV",
                                                          "UPDATENORV.sig"}));
  }
  {
    Releases p;
    const std::string big = Noise(kThreshold + 1, 4);
    p.Release("1.0", {{"big.bin", big}}, /*signing=*/false);
    EXPECT_EQ(Names(p.R + "/1.0.blocks"), (std::set<std::string>{"big.bin.blk"}));
    ExpectIndexOf(big, ReadFile(p.R + "/1.0.blocks/big.bin.blk"));
  }
}

// A client that reads the new manifest finds the indexes of that version already there;
// pruning a version takes its indexes with it.
TEST(BlockIndexRelease, PublishPutsIndexesBeforeTheManifestAndPrunesThemWithTheirVersion) {
  Releases p;
  p.Release("1.0", {{"big.bin", Noise(kThreshold + 10, 5)}});
  ASSERT_EQ(test::Run(p.exe, {"-publish", p.www}, p.Options(true)).exit_code, 0);
  EXPECT_EQ(ReadFile(p.www + "/1.0.blocks/big.bin.blk"), ReadFile(p.R + "/1.0.blocks/big.bin.blk"));
  EXPECT_EQ(ReadFile(p.www + "/1.0.blocks/big.bin.blk.sig"), ReadFile(p.R + "/1.0.blocks/big.bin.blk.sig"));

  p.Release("2.0", {{"big.bin", Noise(kThreshold + 20, 6)}, {"more.bin", Noise(kThreshold, 7)}});
  // The expected bytes are read before the child starts, so each sample below can be compared at
  // once.
  const std::string index = ReadFile(p.R + "/2.0.blocks/big.bin.blk");
  const std::string more_index = ReadFile(p.R + "/2.0.blocks/more.bin.blk");
  ChildProcess child(p.exe, {"-publish", p.www}, p.Options(true, {{"UPDATENORV_PUBLISH_STEP_MS", "40"}}));
  std::string failure;
  int samples_with_manifest = 0;
  while (child.running() && failure.empty()) {
    // The manifest has to be looked for first. Checked the other way round, both could appear
    // between the two looks and a correct publish would be reported as a failure.
    if (Exists(p.www + "/2.0/UPDATE.XML")) {
      ++samples_with_manifest;
      // Comparing contents as well as existence also catches an index that is only partly copied
      // when the manifest appears.
      if (!Exists(p.www + "/2.0.blocks/big.bin.blk") || ReadFile(p.www + "/2.0.blocks/big.bin.blk") != index ||
          !Exists(p.www + "/2.0.blocks/more.bin.blk") || ReadFile(p.www + "/2.0.blocks/more.bin.blk") != more_index)
        failure = "the manifest came before the indexes";
    }
    child.Wait(std::chrono::milliseconds(5));
  }
  // The loop also ends on a failure, with the child possibly still running, so it is waited for
  // before its exit code is read.
  child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
  ASSERT_EQ(child.exit_code(), 0) << child.Err();
  // Guards against an empty pass: if no sample saw the manifest while the child ran, the order was
  // never checked.
  EXPECT_GT(samples_with_manifest, 0);
  EXPECT_EQ(Names(p.www + "/2.0.blocks"), Names(p.R + "/2.0.blocks"));

  // Both large files must go before the next release, or 3.0 would pack them again and get indexes
  // of its own.
  fs::remove(p.prog + "/big.bin");
  fs::remove(p.prog + "/more.bin");
  p.Release("3.0", {{"small.txt", "no large file any more"}});
  const ProcessResult r = test::Run(p.exe, {"-publish", p.www, "-prune"}, p.Options(true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The line break straight after 1.0 shows that it was the only version pruned.
  EXPECT_NE(r.out.find("; удалены прежние версии: 1.0\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(p.www + "/1.0.blocks"));
  EXPECT_TRUE(Exists(p.www + "/2.0.blocks/big.bin.blk"));  // the version a client may be installing
  // Absent because 3.0 has no file large enough for an index, not because of pruning.
  EXPECT_FALSE(Exists(p.www + "/3.0.blocks"));
}

}  // namespace
}  // namespace norv::test

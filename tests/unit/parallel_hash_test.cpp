#include "common/parallel_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "common/etc_func.h"
#include "common/md5.h"
#include "support/test_support.h"

namespace norv {
namespace {

// A file that changed between the listing and its hashing: whether or not the hashing takes
// the facts of its own open, the digest and the size it gives describe the same bytes.
TEST(HashFilesInParallel, ADigestAndItsSizeAlwaysDescribeTheSameBytes) {
  const struct {
    const char* title;
    size_t listed, actual;
  } cases[] = {
      {"as listed", 5000, 5000},
      {"grown since", 5000, 9000},
      {"shrunk since", 5000, 1200},
      {"grown past a read", 70000, 200000},
      {"emptied", 300, 0},
      {"listed without a size", 0, 4096},
  };
  for (bool facts_of_open : {true, false}) {
    test::TempDir dir;
    Listing listing;
    std::vector<std::string> bodies;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string name = "f" + std::to_string(i);
      bodies.push_back(test::Noise(cases[i].actual, static_cast<uint32_t>(i) + 1));
      test::WriteFile(dir / name, bodies.back());
      const bool sized = cases[i].listed > 0 || cases[i].actual == 0;
      listing.Add(name, sized ? static_cast<int64_t>(cases[i].listed) : -1, std::nullopt);
    }
    HashOptions options;
    options.root = dir / "";
    options.facts_of_open = facts_of_open;
    const std::vector<HashedFile> hashed = HashFilesInParallel(listing, options);
    ASSERT_EQ(hashed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].title) + (facts_of_open ? ", facts of the open" : ", listed size"));
      EXPECT_EQ(hashed[i].size, static_cast<int64_t>(cases[i].actual));
      EXPECT_EQ(hashed[i].digest(), test::Md5Hex(bodies[i]));
      EXPECT_EQ(hashed[i].facts != nullptr, facts_of_open);
    }
  }
}

// With checkpoints asked for, a large file keeps its digest's state every step on the way,
// each of which takes the digest on to the file's own; a small one keeps none.
TEST(HashFilesInParallel, LargeFilesKeepCheckpointsThatLeadToTheirDigest) {
  test::TempDir dir;
  const std::string large = test::Noise(static_cast<size_t>(kCheckpointFrom) + 300000, 5);
  const std::string small = test::Noise(70000, 6);
  test::WriteFile(dir / "large", large);
  test::WriteFile(dir / "small", small);
  Listing listing;
  listing.Add("large", static_cast<int64_t>(large.size()), std::nullopt);
  listing.Add("small", static_cast<int64_t>(small.size()), std::nullopt);
  HashOptions options;
  options.root = dir / "";
  std::map<size_t, std::vector<TMD5Checkpoint>> kept;
  std::mutex mutex;
  options.checkpoints = [&](size_t i, std::vector<TMD5Checkpoint> points) {
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(kept.emplace(i, std::move(points)).second);
  };
  const std::vector<HashedFile> hashed = HashFilesInParallel(listing, options);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept.begin()->first, 0u);
  const std::vector<TMD5Checkpoint>& points = kept.begin()->second;
  ASSERT_EQ(points.size(), static_cast<size_t>(static_cast<int64_t>(large.size()) / CheckpointStep(large.size())));
  int64_t previous = 0;
  for (const TMD5Checkpoint& point : points) {
    EXPECT_GT(point.offset, previous);
    previous = point.offset;
    TMD5Context context;
    MD5Resume(context, point);
    MD5Update(context, large.data() + point.offset, large.size() - static_cast<size_t>(point.offset));
    TMD5Digest digest;
    MD5Final(digest, context);
    EXPECT_EQ(MD5DigestToStr(digest), hashed[0].digest()) << point.offset;
  }
  EXPECT_EQ(hashed[0].digest(), test::Md5Hex(large));
}

}  // namespace
}  // namespace norv

#include "common/parallel_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "common/etc_func.h"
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

}  // namespace
}  // namespace norv

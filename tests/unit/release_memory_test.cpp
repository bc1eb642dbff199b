// What a client remembers of the signed releases it installed, and how versions compare.
#include <gtest/gtest.h>

#include "client/release_memory.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

TEST(CompareVersions, DottedNumbersCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"2.5.0.17", "2.5.0.18", -1}, {"2.10", "2.9", 1},     {"2.5", "2.5.0.0", 0},
      {"2.5.0.1", "2.5", 1},        {"010.1", "10.1", 0},   {"7.0.0.9", "2.5.0.17", 1},
      {"1.0-beta", "1.0-rc", -1},   {"", "0", 0},           {"1", "", 1},
  };
  for (const Case& c : cases) {
    const int result = norv::CompareVersions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(ReleaseMemory, KeepsTheHighestVersionPerAddress) {
  norv::test::TempDir state;
  const norv::ReleaseMemory memory(state.path() + norv::platform::PathDelim());
  EXPECT_EQ(memory.Highest("http://a/"), "");
  memory.Remember("http://a/", "2.5.0.17");
  memory.Remember("http://b/", "1.0");
  memory.Remember("http://a/", "2.4");  // lower: kept as it was
  EXPECT_EQ(memory.Highest("http://a/"), "2.5.0.17");
  memory.Remember("http://a/", "2.10");
  EXPECT_EQ(memory.Highest("http://a/"), "2.10");
  EXPECT_EQ(memory.Highest("http://b/"), "1.0");
  // No folder to keep it in: nothing is remembered, and nothing fails.
  const norv::ReleaseMemory nowhere("");
  nowhere.Remember("http://a/", "3.0");
  EXPECT_EQ(nowhere.Highest("http://a/"), "");
}

}  // namespace

// The limits on what a server sends: the transfer ends at the first byte past the limit.
#include <gtest/gtest.h>

#include <string>

#include "client/download_limits.h"

namespace {

class StringSink : public norv::http::Sink {
 public:
  void Write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

TEST(BoundedSink, PassesUpToTheLimitAndNotOneBytePast) {
  const struct {
    int64_t limit;
    std::string chunks[3];
    std::string passed;
    bool too_large;
  } cases[] = {
      {4, {"ab", "cd", ""}, "abcd", false},
      {4, {"ab", "cde", "f"}, "ab", true},
      {4, {"abcde", "", ""}, "", true},
      {0, {"", "", ""}, "", false},
      {0, {"x", "", ""}, "", true},
      {-1, {"any", "length", "at all"}, "anylengthat all", false},
  };
  for (const auto& c : cases) {
    StringSink target;
    norv::BoundedSink sink(target, c.limit);
    bool thrown = false;
    try {
      for (const std::string& chunk : c.chunks) sink.Write(chunk.data(), chunk.size());
    } catch (const norv::BodyTooLarge& e) {
      thrown = true;
      EXPECT_EQ(e.limit(), c.limit);
    }
    EXPECT_EQ(thrown, c.too_large) << c.limit << " " << c.passed;
    EXPECT_EQ(target.text, c.passed);
  }
}

}  // namespace

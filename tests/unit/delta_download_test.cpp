// The parts of a file fetched ahead by Range from a real server, a few at a time: exact bytes
// in the builder's order, and every way a server can fail the parts (the whole file, an error,
// a cut, silence) ends the fetch with a reason instead of wrong bytes or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/delta_download.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

using test::Noise;

constexpr size_t kFileSize = 1 << 20;

struct Served {
  TempDir dir;
  std::string bytes = Noise(kFileSize, 9);
  Served() { WriteFile(dir / "big.bin", bytes); }
};

// What Fetch delivered of one range, and what it said.
struct Got {
  std::string bytes, problem;
};
Got FetchRange(RangeSource& source, int64_t first, int64_t last) {
  Got got;
  got.problem = source.Fetch(first, last, [&got](const char* data, size_t size) {
    got.bytes.append(data, size);
    return true;
  });
  return got;
}

TEST(HttpRangeSource, DeliversThePlannedRangesInOrderAndOthersDirectly) {
  Served served;
  FaultServer server(served.dir.path());
  const std::vector<ByteRange> ranges = {{0, 99}, {1000, 300000}, {500000, 500000}, {kFileSize - 10, kFileSize - 1}};
  std::atomic<bool> stop{false};
  {
    // Pieces of 64 KiB: the long range comes in five of them, three in flight.
    HttpRangeSource source(server.Url("/big.bin"), ranges, stop, 3, 65536);
    for (const ByteRange& range : ranges) {
      SCOPED_TRACE(range.first);
      const Got got = FetchRange(source, range.first, range.last);
      EXPECT_EQ(got.problem, "");
      EXPECT_TRUE(got.bytes == served.bytes.substr(range.first, range.last - range.first + 1));
    }
    const Got other = FetchRange(source, 10, 19);  // not planned
    EXPECT_EQ(other.problem, "");
    EXPECT_EQ(other.bytes, served.bytes.substr(10, 10));
  }
  const std::vector<std::string> targets = server.Requests();
  ASSERT_EQ(targets.size(), 9u);  // 1 + 5 + 1 + 1 pieces, and the range fetched directly
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_NE(server.RequestHeader(i, "Range"), "") << i;
}

// The builder may stop taking a range part-way: the rest of it is dropped, the next range
// comes as planned.
TEST(HttpRangeSource, ARangeLeftPartWayDoesNotShiftTheNext) {
  Served served;
  FaultServer server(served.dir.path());
  std::atomic<bool> stop{false};
  HttpRangeSource source(server.Url("/big.bin"), {{0, 200000}, {300000, 300099}}, stop, 2, 65536);
  size_t taken = 0;
  EXPECT_EQ(source.Fetch(0, 200000, [&taken](const char*, size_t size) {
    taken += size;
    return false;
  }),
            "");
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, 65536u);
  const Got next = FetchRange(source, 300000, 300099);
  EXPECT_EQ(next.problem, "");
  EXPECT_EQ(next.bytes, served.bytes.substr(300000, 100));
}

TEST(HttpRangeSource, AServerThatFailsThePartsGivesAReason) {
  const struct {
    const char* label;
    const char* rule;
    const char* reason;  // found in the problem
  } cases[] = {
      {"ranges ignored", R"({"no_ranges": true})", "сервер ответил на запрос байтов 0-65535 с кодом 200"},
      {"an error page", R"({"status": 503, "body": "busy"})", "с кодом 503"},
      {"connections reset", R"({"reset_after": 100})", "байты "},
      {"another part sent", R"({"content_range": "bytes 5-65540/1048576"})", "байты "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Served served;
    FaultServer server(served.dir.path(), std::string(R"({"/big.bin": )") + c.rule + "}");
    std::atomic<bool> stop{false};
    HttpRangeSource source(server.Url("/big.bin"), {{0, 300000}, {400000, 400099}}, stop, 3, 65536);
    const Got got = FetchRange(source, 0, 300000);
    EXPECT_NE(got.problem.find(c.reason), std::string::npos) << got.problem;
    EXPECT_EQ(got.bytes, "");
    // A failed piece starts no more: a few in flight at most were asked for.
    EXPECT_LE(server.Count("/big.bin"), 3 + 1);
  }
}

// A silent server holds nothing: stopping ends the fetch and the source goes at once.
TEST(HttpRangeSource, StoppingEndsAFetchFromASilentServer) {
  Served served;
  FaultServer server(served.dir.path(), R"({"/big.bin": {"silent": true}})");
  std::atomic<bool> stop{false};
  Got got;
  {
    HttpRangeSource source(server.Url("/big.bin"), {{0, 99}}, stop, 2, 65536);
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop = true;
    });
    got = FetchRange(source, 0, 99);
    stopper.join();
  }
  EXPECT_EQ(got.problem, "сборка файла из частей прервана");
  EXPECT_EQ(got.bytes, "");
}

}  // namespace
}  // namespace norv::test

#include "client/block_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/block_index.h"
#include "support/test_support.h"

namespace norv {
namespace {

using test::Noise;

using test::Md5Hex;
using test::TempDir;
using test::WriteFile;

// The server's side: ranges of the new file's bytes, each request recorded, with the
// faults a server or a cache in between may show.
class MemoryRanges : public RangeSource {
 public:
  // kError fails through the returned text and kThrow through an exception. The others return
  // success and deliver wrong data, so the code under test has to find out by itself.
  enum class Fault { kNone, kShort, kLong, kWrongByte, kError, kThrow, kWholeFile };
  explicit MemoryRanges(std::string bytes, Fault fault = Fault::kNone) : bytes_(std::move(bytes)), fault_(fault) {}

  // Both ends are inclusive, hence the + 1 in the length. An empty result means success, any other
  // text is the error. The request is recorded before a fault acts, so failed requests are counted
  // too.
  std::string Fetch(int64_t first, int64_t last, const RangeReceiver& receive) override {
    requests.push_back({first, last});
    if (fault_ == Fault::kError) return "сервер ответил с кодом 416";
    if (fault_ == Fault::kThrow) throw std::runtime_error("connection reset");
    std::string part = bytes_.substr(first, last - first + 1);
    if (fault_ == Fault::kShort) part.pop_back();
    // The extra "x" keeps the part too long even when the range ends at the end of the file, where
    // substr finds no further byte to add.
    if (fault_ == Fault::kLong) part += bytes_.substr(last + 1, 1) + "x";
    if (fault_ == Fault::kWrongByte) part[part.size() / 2] ^= 1;
    if (fault_ == Fault::kWholeFile) part = bytes_;  // a server that ignores Range: 200
    // In pieces, as a transfer delivers them; stops when told to.
    for (size_t at = 0; at < part.size(); at += 1000)
      if (!receive(part.data() + at, std::min<size_t>(1000, part.size() - at))) break;
    return {};
  }

  std::vector<ByteRange> requests;

 private:
  std::string bytes_;
  Fault fault_;
};

// A new file and an old copy on the disk, the new one's index, and what a rebuild gives.
struct Rebuild {
  TempDir dir;
  std::string new_bytes;
  // Built from `dir`, so `dir` must stay declared above it. With a null old_file nothing is
  // written here and the path names a missing file, which differs from an empty old copy.
  std::string old_path = dir / "old.bin";
  std::string index_bytes;
  std::string output;
  DeltaResult result;

  Rebuild(const std::string& new_file, const std::string* old_file) : new_bytes(new_file) {
    WriteFile(dir / "new.bin", new_bytes);
    index_bytes = SerializeBlockIndex(ComputeBlockIndex(dir / "new.bin"));
    if (old_file) WriteFile(old_path, *old_file);
  }

  const DeltaResult& Run(RangeSource& source, int64_t stretch_bytes = kScanStretchBytes) {
    output.clear();
    result = RebuildFromBlocks(index_bytes, static_cast<int64_t>(new_bytes.size()), Md5Hex(new_bytes), old_path,
                               source, [&](const char* data, size_t size) { output.append(data, size); }, {},
                               stretch_bytes);
    return result;
  }
};

constexpr size_t kBase = 1 << 20;  // blocks of 2 KiB
constexpr int64_t kBlock = 2048;

std::string Base() { return Noise(kBase, 1); }
// `s` without the `n` bytes that start at `at`.
std::string Cut(const std::string& s, size_t at, size_t n) { return s.substr(0, at) + s.substr(at + n); }

// Every case with every stretch size.
template <typename Case, size_t N>
std::vector<std::pair<const Case&, int64_t>> Combine(const Case (&cases)[N], std::initializer_list<int64_t> stretches) {
  std::vector<std::pair<const Case&, int64_t>> all;
  for (const Case& c : cases)
    for (int64_t stretch : stretches) all.emplace_back(c, stretch);
  return all;
}

TEST(BlockDelta, NewFileIsRebuiltFromTheOldCopyAndFewFetchedBytes) {
  const std::string base = Base();
  std::string changed = base;
  for (size_t i = 500000; i < 500100; ++i) changed[i] = static_cast<char>(~changed[i]);
  // Four stretches X A B Y become X B A Y.
  const std::string moved = base.substr(0, 200000) + base.substr(300000, 150000) + base.substr(200000, 100000) +
                            base.substr(450000);
  std::string zeros_new(kBase, '\0');
  zeros_new += Noise(1000, 4);

  const struct {
    const char* title;
    std::string old_file, new_file;
    int64_t most_fetched;
  } cases[] = {
      {"identical", base, base, 0},
      {"a change in the middle", base, changed, 2 * kBlock},
      {"an insertion near the start", base, base.substr(0, 1000) + Noise(700, 2) + base.substr(1000), 2 * kBlock},
      {"a deletion", base, Cut(base, 300000, 3000), 2 * kBlock},
      {"blocks moved", base, moved, 4 * kBlock},
      {"the old copy grown at both ends", Noise(5000, 3) + base + Noise(9000, 3), base, 0},
      // Every block of the new file is the same: one place in the old copy serves them all.
      {"repeated blocks", std::string(500000, '\0'), zeros_new, 2 * kBlock},
      {"a totally different file", Noise(kBase, 7), base, static_cast<int64_t>(kBase)},
      {"an empty old copy", "", base, static_cast<int64_t>(kBase)},
      {"an old copy shorter than a block", base.substr(0, 100), base, static_cast<int64_t>(kBase)},
      {"an empty new file", base, "", 0},
  };
  // The old copy scanned by one thread, and in stretches of 100 KiB by several: a block
  // that crosses a border, or lies in another stretch than its place in the new file, is
  // found all the same.
  for (const auto& [c, stretch] : Combine(cases, {kScanStretchBytes, int64_t{100000}})) {
    SCOPED_TRACE(std::string(c.title) + (stretch == kScanStretchBytes ? "" : ", in stretches"));
    Rebuild rebuild(c.new_file, &c.old_file);
    MemoryRanges server(c.new_file);
    const DeltaResult& r = rebuild.Run(server, stretch);
    ASSERT_TRUE(r.built) << r.why << " (" << r.detail << ")";
    EXPECT_TRUE(rebuild.output == c.new_file);
    EXPECT_LE(r.from_server, c.most_fetched);
    EXPECT_EQ(r.from_old + r.from_server, static_cast<int64_t>(c.new_file.size()));
    int64_t requested = 0;
    for (const ByteRange& range : server.requests) requested += range.last - range.first + 1;
    EXPECT_EQ(requested, r.from_server);
  }
}

TEST(BlockDelta, NoOldCopyFetchesEverythingInOneRange) {
  const std::string base = Base();
  Rebuild rebuild(base, nullptr);
  MemoryRanges server(base);
  const DeltaResult& r = rebuild.Run(server);
  ASSERT_TRUE(r.built) << r.why;
  EXPECT_TRUE(rebuild.output == base);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].first, 0);
  EXPECT_EQ(server.requests[0].last, static_cast<int64_t>(kBase) - 1);
}

// Small changes close together cost one request, not one each; far apart, one each.
TEST(BlockDelta, NearbyChangesShareARequest) {
  const std::string base = Base();
  std::string near = base, far = base;
  // The flipped bytes are 8192 apart, which is four blocks, so three unchanged blocks lie between
  // two changed ones. They are fetched along with their neighbours although the old copy has them,
  // which is what makes a single request possible.
  for (size_t at = 100000; at < 100000 + 10 * 8192; at += 8192) near[at] ^= 1;
  // Flips at 100000, 300000, 500000, 700000 and 900000: five places, too far apart to be joined.
  for (size_t at = 100000; at < 100000 + 5 * 200000; at += 200000) far[at] ^= 1;
  {
    Rebuild rebuild(near, &base);
    MemoryRanges server(near);
    ASSERT_TRUE(rebuild.Run(server).built);
    EXPECT_TRUE(rebuild.output == near);
    EXPECT_EQ(server.requests.size(), 1u);
  }
  {
    Rebuild rebuild(far, &base);
    MemoryRanges server(far);
    ASSERT_TRUE(rebuild.Run(server).built);
    EXPECT_TRUE(rebuild.output == far);
    EXPECT_EQ(server.requests.size(), 5u);
  }
}

TEST(BlockDelta, TooManyScatteredChangesAskForTheWholeFile) {
  // Changes further apart than the gap that is fetched along, more of them than requests allowed.
  const size_t step = kNearGapBytes + 3 * 4096;
  // One change falls in the middle of each step, so there are kMaxDeltaRanges + 2 of them, two
  // over the limit. With blocks of up to 4096 bytes, the extra 3 * 4096 in the step keeps the
  // unchanged stretch between two changed blocks longer than kNearGapBytes.
  std::string old_file = Noise(step * (kMaxDeltaRanges + 2), 11);
  std::string new_file = old_file;
  for (size_t at = step / 2; at < new_file.size(); at += step) new_file[at] ^= 1;
  Rebuild rebuild(new_file, &old_file);
  MemoryRanges server(new_file);
  const DeltaResult& r = rebuild.Run(server);
  EXPECT_FALSE(r.built);
  EXPECT_EQ(r.why, "изменений слишком много, части файла заняли бы слишком много запросов");
  // The refusal comes from the plan, before anything is asked of the server.
  EXPECT_TRUE(server.requests.empty());
}

// Whatever the server sends back, the result is the new file or a refusal: never a wrong file.
TEST(BlockDelta, AServerThatMisbehavesMeansTheWholeFile) {
  const std::string base = Base();
  std::string changed = base;
  // The two flipped bytes make sure that something has to be fetched; with identical files no
  // request would be made and no fault would show.
  changed[400000] ^= 1;
  changed[900000] ^= 1;
  using Fault = MemoryRanges::Fault;
  // Parts of a wrong length, an error text and an exception all end in the same reason, with the
  // text of the last two kept in `detail`. A wrong byte leaves the length right, so only the
  // digest of the whole file reveals it.
  const struct {
    Fault fault;
    const char* why;
    const char* detail;  // "" : any
  } cases[] = {
      {Fault::kShort, "сервер не отдаёт части файлов", ""},
      {Fault::kLong, "сервер не отдаёт части файлов", ""},
      {Fault::kWholeFile, "сервер не отдаёт части файлов", ""},
      {Fault::kError, "сервер не отдаёт части файлов", "сервер ответил с кодом 416"},
      {Fault::kThrow, "сервер не отдаёт части файлов", "connection reset"},
      {Fault::kWrongByte, "собранный файл не совпадает с контрольной суммой", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Rebuild rebuild(changed, &base);
    MemoryRanges server(changed, c.fault);
    const DeltaResult& r = rebuild.Run(server);
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.why, c.why);
    if (*c.detail) {
      EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_NE(WholeFileLine("data\\big.bin", r).find("Файл data\\big.bin загружается целиком: " + std::string(c.why)),
              std::string::npos);
  }
}

TEST(BlockDelta, AnIndexThatDoesNotFitTheListIsNotUsed) {
  const std::string base = Base();
  Rebuild rebuild(base, &base);
  MemoryRanges server(base);
  // Size and digest stand for what the server's list says about the file. The index has to agree
  // with both, so one that parses well is still refused when either differs.
  auto run = [&](const std::string& index, int64_t size, const std::string& md5) {
    return RebuildFromBlocks(index, size, md5, rebuild.old_path, server, [](const char*, size_t) {});
  };
  DeltaResult r = run(rebuild.index_bytes.substr(0, 100), kBase, Md5Hex(base));
  EXPECT_EQ(r.why, "указатель блоков повреждён");
  EXPECT_FALSE(r.detail.empty());
  r = run(rebuild.index_bytes, kBase + 1, Md5Hex(base));
  EXPECT_EQ(r.why, "указатель блоков описывает другой файл, а не тот, что в списке сервера");
  r = run(rebuild.index_bytes, kBase, Md5Hex("another file"));
  EXPECT_EQ(r.why, "указатель блоков описывает другой файл, а не тот, что в списке сервера");
  EXPECT_FALSE(r.built);
  EXPECT_TRUE(server.requests.empty());
}

// The old copy changes between the plan and the build: the build notices, by its length or
// by the digest.
TEST(BlockDelta, AnOldCopyChangedAfterPlanningIsCaught) {
  const std::string base = Base();
  std::string changed = base;
  changed[1000] ^= 1;
  // Planned against `base`, only block 0, which holds byte 1000, comes from the server; the rest
  // is to be copied. Cut to 524288 bytes, the old copy ends before the copying does and the read
  // fails. With byte 700000 flipped all reads succeed, and the digest is what catches it.
  for (bool shorten : {true, false}) {
    SCOPED_TRACE(shorten ? "shortened" : "a byte changed");
    Rebuild rebuild(changed, &base);
    const std::optional<BlockIndex> index = ParseBlockIndex(rebuild.index_bytes);
    ASSERT_TRUE(index);
    const PlanOutcome planned = PlanDelta(*index, rebuild.old_path);
    ASSERT_TRUE(planned.planned) << planned.why;
    EXPECT_LE(planned.plan.server_bytes, kBlock);
    std::string later = base;
    if (shorten) later.resize(kBase / 2);
    else later[700000] ^= 1;
    WriteFile(rebuild.old_path, later);
    MemoryRanges server(changed);
    std::string out;
    const DeltaResult r = BuildFromPlan(*index, planned.plan, rebuild.old_path, Md5Hex(changed), server,
                                        [&](const char* data, size_t size) { out.append(data, size); });
    EXPECT_FALSE(r.built);
    EXPECT_EQ(r.why, shorten ? "не удалось прочитать прежнюю копию " + rebuild.old_path
                             : "собранный файл не совпадает с контрольной суммой");
  }
}

// Where the old copy goes on as the new file does, blocks are taken by their weak sum alone:
// a change that keeps a block's weak sum (+1, -2, +1 on three bytes leaves both of its
// halves as they were) passes the scan and is caught by the whole file's digest.
TEST(BlockDelta, AChangeThatKeepsTheWeakSumIsCaughtByTheDigest) {
  const std::string base = Base();
  std::string changed = base;
  const size_t at = 5 * kBlock + 100;  // in a block the scan reaches by going on
  const char was[] = {10, 20, 10}, now[] = {11, 18, 11};
  std::copy(was, was + 3, changed.begin() + at);
  std::string old_copy = changed;
  std::copy(now, now + 3, old_copy.begin() + at);
  ASSERT_EQ(WeakSum(reinterpret_cast<const uint8_t*>(changed.data()) + 5 * kBlock, kBlock),
            WeakSum(reinterpret_cast<const uint8_t*>(old_copy.data()) + 5 * kBlock, kBlock));

  Rebuild rebuild(changed, &old_copy);
  MemoryRanges server(changed);
  const DeltaResult& r = rebuild.Run(server);
  EXPECT_FALSE(r.built);
  EXPECT_EQ(r.why, "собранный файл не совпадает с контрольной суммой");
}

TEST(BlockDelta, AStopRequestEndsTheScan) {
  const std::string base = Base();
  Rebuild rebuild(base, &base);
  const std::optional<BlockIndex> index = ParseBlockIndex(rebuild.index_bytes);
  ASSERT_TRUE(index);
  // The callback asks for a stop from its first call, so even an identical old copy yields no
  // plan, only the reason.
  const PlanOutcome planned = PlanDelta(*index, rebuild.old_path, [] { return true; });
  EXPECT_FALSE(planned.planned);
  EXPECT_EQ(planned.why, "сборка файла из частей прервана");
}

}  // namespace
}  // namespace norv

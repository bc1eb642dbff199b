#include "common/digest_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace norv {
namespace {

namespace fs = std::filesystem;
using platform::FileFacts;

constexpr char kDigest[] = "0123456789ABCDEF0123456789ABCDEF";

// Facts of a file last changed long before any run of these tests.
FileFacts OldFacts() {
  FileFacts f;
  f.size = 1200;
  f.mtime_ns = 1'000'000'000'000'000'000;
  f.ctime_ns = 1'000'000'000'500'000'000;
  f.device = 2049;
  f.file_id = 77;
  return f;
}

class DigestCacheTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_ / "prog" + std::string(1, platform::PathDelim()); }
  std::string State() const { return dir_ / "state" + std::string(1, platform::PathDelim()); }

  void SaveOne(const std::string& name, const FileFacts& facts) {
    DigestCache cache(Folder(), State());
    cache.Record(name, facts, kDigest);
    cache.Save();
  }

  size_t FilesInState() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(State())) n += e.is_regular_file();
    return n;
  }

  test::TempDir dir_;
};

TEST_F(DigestCacheTest, RecordedDigestHoldsOnlyWhileEveryFactIsTheSame) {
  SaveOne("data" + std::string(1, platform::PathDelim()) + "a.bin", OldFacts());
  auto cache_owner = std::make_unique<DigestCache>(Folder(), State());
  const DigestCache& cache = *cache_owner;
  const std::string name = "data" + std::string(1, platform::PathDelim()) + "a.bin";
  EXPECT_EQ(cache.Find(name, OldFacts()).value_or(""), kDigest);
  EXPECT_FALSE(cache.Find("a.bin", OldFacts()));

  const struct {
    const char* what;
    std::function<void(FileFacts&)> change;
  } changes[] = {
      {"size", [](FileFacts& f) { f.size += 1; }},
      {"modification time", [](FileFacts& f) { f.mtime_ns += 1; }},
      {"change time", [](FileFacts& f) { f.ctime_ns += 1; }},
      {"device", [](FileFacts& f) { f.device += 1; }},
      {"file identity", [](FileFacts& f) { f.file_id += 1; }},
  };
  for (const auto& c : changes) {
    FileFacts facts = OldFacts();
    c.change(facts);
    EXPECT_FALSE(cache.Find(name, facts)) << c.what;
  }
  cache_owner.reset();
  EXPECT_EQ(FilesInState(), 1u) << "a temporary file was left";
}

TEST_F(DigestCacheTest, AFileChangedSinceTheRunStartedIsNotRecorded) {
  FileFacts fresh = OldFacts();
  fresh.ctime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() + 3'600'000'000'000;  // an hour on: surely after the start
  {
    DigestCache cache(Folder(), State());
    cache.Record("old", OldFacts(), kDigest);
    cache.Record("fresh", fresh, kDigest);
    cache.Record("unreadable", OldFacts(), "");  // no digest to keep
    cache.Save();
  }
  DigestCache cache(Folder(), State());
  EXPECT_TRUE(cache.Find("old", OldFacts()));
  EXPECT_FALSE(cache.Find("fresh", fresh));
  EXPECT_FALSE(cache.Find("unreadable", OldFacts()));
}

TEST_F(DigestCacheTest, RecordsFoundAgainAreKeptAndOthersDropped) {
  {
    DigestCache cache(Folder(), State());
    cache.Record("kept", OldFacts(), kDigest);
    cache.Record("gone", OldFacts(), kDigest);
    cache.Save();
  }
  const std::string path = DigestCache(Folder(), State()).Path();
  const std::string before = test::ReadFile(path);

  // A run that finds everything as it was and records nothing leaves the file as it is.
  {
    DigestCache cache(Folder(), State());
    EXPECT_TRUE(cache.Find("kept", OldFacts()));
    EXPECT_TRUE(cache.Find("gone", OldFacts()));
    cache.Save();
  }
  EXPECT_EQ(test::ReadFile(path), before);
  EXPECT_EQ(FilesInState(), 1u) << "a temporary file was left";

  // One that finds only "kept" and records a new file keeps both, and drops "gone".
  FileFacts other = OldFacts();
  other.file_id += 1;
  {
    DigestCache cache(Folder(), State());
    EXPECT_TRUE(cache.Find("kept", OldFacts()));
    cache.Record("new", other, kDigest);
    cache.Save();
  }
  DigestCache cache(Folder(), State());
  EXPECT_TRUE(cache.Find("kept", OldFacts()));
  EXPECT_TRUE(cache.Find("new", other));
  EXPECT_FALSE(cache.Find("gone", OldFacts()));
}

TEST_F(DigestCacheTest, DamagedCacheIsIgnored) {
  SaveOne("a", OldFacts());
  DigestCache probe(Folder(), State());
  const std::string path = probe.Path();
  ASSERT_FALSE(path.empty());
  const std::string good = test::ReadFile(path);

  const struct {
    const char* what;
    std::function<std::string(std::string)> damage;
  } damages[] = {
      {"one byte of a digest changed", [](std::string b) { b[b.find(kDigest)] = 'F'; return b; }},
      {"cut short", [](std::string b) { return b.substr(0, b.size() - 5); }},
      {"empty", [](std::string) { return std::string(); }},
      {"text", [](std::string) { return std::string("a 1200 0123456789ABCDEF0123456789ABCDEF\n"); }},
  };
  for (const auto& d : damages) {
    test::WriteFile(path, d.damage(good));
    DigestCache cache(Folder(), State());
    EXPECT_FALSE(cache.Find("a", OldFacts())) << d.what;
  }
  // The cache of another program folder is another file.
  test::WriteFile(path, good);
  DigestCache other(dir_ / "other" + std::string(1, platform::PathDelim()), State());
  EXPECT_NE(other.Path(), path);
  EXPECT_FALSE(other.Find("a", OldFacts()));
}

// A well-formed checksum over damaged records: the records themselves must be checked.
std::string Resealed(std::string bytes) {
  bytes.resize(bytes.size() - 16);
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, bytes.data(), bytes.size());
  TMD5Digest digest;
  MD5Final(digest, context);
  return bytes + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST_F(DigestCacheTest, ManyRecordsRoundTripInAnyOrderAndDamageWithAGoodChecksumIsIgnored) {
  // More than one read buffer of records, recorded out of name order, names that share
  // their beginnings or are not ASCII.
  const std::string sep(1, platform::PathDelim());
  std::vector<std::string> names;
  for (int i = 3000; i-- > 0;)
    names.push_back("d" + std::to_string(i % 7) + sep + "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB " + std::to_string(i));
  names.push_back("d1");
  names.push_back("");
  auto facts_of = [](size_t i) {
    FileFacts f = OldFacts();
    f.size = static_cast<int64_t>(i);
    f.file_id = 1000 + i;
    return f;
  };
  {
    DigestCache cache(Folder(), State());
    for (size_t i = 0; i < names.size(); ++i) cache.Record(names[i], facts_of(i), kDigest);
    cache.Record("d1", facts_of(7), "FEDCBA9876543210FEDCBA9876543210");  // the later record holds
    cache.Save();
  }
  const std::string path = DigestCache(Folder(), State()).Path();
  const std::string good = test::ReadFile(path);
  ASSERT_GT(good.size(), size_t{64} << 10);
  {
    DigestCache cache(Folder(), State());
    for (size_t i = 0; i + 2 < names.size(); ++i)
      ASSERT_EQ(cache.Find(names[i], facts_of(i)).value_or("none"), kDigest) << names[i];
    EXPECT_EQ(cache.Find("d1", facts_of(7)).value_or("none"), "FEDCBA9876543210FEDCBA9876543210");
    EXPECT_EQ(cache.Find("", facts_of(names.size() - 1)).value_or("none"), kDigest);
    EXPECT_FALSE(cache.Find("d" + sep, OldFacts()));
  }

  // The count stands after the magic and the folder's name.
  const size_t count_at = 8 + 8 + Folder().size();
  const struct {
    const char* what;
    std::function<std::string(std::string)> damage;
  } damages[] = {
      {"one record more than there are", [&](std::string b) { ++b[count_at]; return Resealed(b); }},
      {"one record less", [&](std::string b) { --b[count_at]; return Resealed(b); }},
      {"a name longer than the file",
       [&](std::string b) { b[count_at + 8 + 7] = '\x7F'; return Resealed(b); }},
      {"another folder's cache", [&](std::string b) { b[16] ^= 1; return Resealed(b); }},
  };
  for (const auto& d : damages) {
    test::WriteFile(path, d.damage(good));
    DigestCache cache(Folder(), State());
    EXPECT_FALSE(cache.Find(names[0], facts_of(0))) << d.what;
  }
}

// Checkpoints are kept for the file's state: found for the same facts, none for others; a
// run that finds the digest again keeps them; a damaged file of them gives none.
TEST_F(DigestCacheTest, CheckpointsHoldForTheStateTheyWereKeptFor) {
  const std::string name = "big.bin";
  std::vector<TMD5Checkpoint> points(3);
  for (size_t i = 0; i < points.size(); ++i) points[i] = {int64_t{1 << 20} * static_cast<int64_t>(i + 1), {1u, 2u, 3u, static_cast<uint32_t>(i)}};
  {
    DigestCache cache(Folder(), State());
    cache.Record(name, OldFacts(), kDigest);
    cache.RecordCheckpoints(name, OldFacts(), points);
    cache.Save();
  }
  const auto same = [&](const std::vector<TMD5Checkpoint>& got) {
    if (got.size() != points.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].offset != points[i].offset || std::memcmp(got[i].state, points[i].state, sizeof got[i].state) != 0)
        return false;
    return true;
  };
  EXPECT_TRUE(same(DigestCache::CheckpointsOf(Folder(), name, OldFacts(), State())));
  FileFacts edited = OldFacts();
  edited.ctime_ns += 1;
  EXPECT_TRUE(DigestCache::CheckpointsOf(Folder(), name, edited, State()).empty());
  EXPECT_TRUE(DigestCache::CheckpointsOf(Folder(), "other.bin", OldFacts(), State()).empty());
  // A run that finds the digest again (and another file recorded anew) keeps them.
  {
    DigestCache cache(Folder(), State());
    ASSERT_TRUE(cache.Find(name, OldFacts()));
    cache.Record("new.bin", OldFacts(), kDigest);
    cache.Save();
  }
  EXPECT_TRUE(same(DigestCache::CheckpointsOf(Folder(), name, OldFacts(), State())));
  // One byte changed in their file: none.
  std::string path;
  for (const auto& e : fs::directory_iterator(State()))
    if (e.path().extension() == ".points") path = e.path().string();
  ASSERT_FALSE(path.empty());
  std::string bytes = test::ReadFile(path);
  bytes[bytes.size() / 2] ^= 1;
  test::WriteFile(path, bytes);
  EXPECT_TRUE(DigestCache::CheckpointsOf(Folder(), name, OldFacts(), State()).empty());
  // A run that no longer finds the file drops them.
  {
    DigestCache cache(Folder(), State());
    cache.Record("new.bin", OldFacts(), kDigest);
    cache.Save();
  }
  EXPECT_FALSE(fs::exists(path) && !DigestCache::CheckpointsOf(Folder(), name, OldFacts(), State()).empty());
}

TEST_F(DigestCacheTest, UnsavedRunLeavesThePreviousCache) {
  SaveOne("a", OldFacts());
  {
    DigestCache cache(Folder(), State());
    cache.Record("b", OldFacts(), kDigest);
  }  // ended without Save: an interrupted run
  {
    DigestCache cache(Folder(), State());
    EXPECT_TRUE(cache.Find("a", OldFacts()));
    EXPECT_FALSE(cache.Find("b", OldFacts()));
  }
  EXPECT_EQ(FilesInState(), 1u) << "a temporary file was left";
}

TEST_F(DigestCacheTest, NeverKeptInsideTheProgramFolder) {
  const std::string sep(1, platform::PathDelim());
  for (const std::string& state : {Folder() + "state" + sep, Folder(), std::string()}) {
    DigestCache cache(Folder(), state);
    EXPECT_EQ(cache.Path(), "") << state;
    cache.Record("a", OldFacts(), kDigest);
    cache.Save();
  }
  EXPECT_FALSE(fs::exists(dir_ / "prog")) << "the program folder was written";
}

// --- the facts of a file -------------------------------------------------------------------

TEST(FileFacts, AnEditWithTheOldSizeAndTimeStillShows) {
  test::TempDir dir;
  const std::string path = dir / "a.txt";
  test::WriteFile(path, "version 1");
  // A whole second: what every system's tools can set back exactly.
  const fs::file_time_type mtime = std::chrono::time_point_cast<fs::file_time_type::duration>(
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24)));
  fs::last_write_time(path, mtime);
  const std::optional<FileFacts> before = platform::FileFactsOf(path);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 9);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the clock's tick
  test::WriteFile(path, "version 2");
  fs::last_write_time(path, mtime);
  const std::optional<FileFacts> edited = platform::FileFactsOf(path);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->size, before->size);
  EXPECT_EQ(edited->mtime_ns, before->mtime_ns);
  EXPECT_NE(edited->ctime_ns, before->ctime_ns) << "the change time did not move";
  EXPECT_EQ(edited->file_id, before->file_id);

  // Replaced by another file of the same size and time: another identity.
  test::WriteFile(dir / "b.txt", "version 3");
  fs::last_write_time(dir / "b.txt", mtime);
  ASSERT_TRUE(platform::RenameReplacing(dir / "b.txt", path));
  const std::optional<FileFacts> replaced = platform::FileFactsOf(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size, before->size);
  EXPECT_EQ(replaced->mtime_ns, before->mtime_ns);
  EXPECT_NE(replaced->file_id, before->file_id);
}

TEST(FileFacts, OpenForReadingTellsTheSameFactsAndBytes) {
  test::TempDir dir;
  const std::string path = dir / "a.bin";
  test::WriteFile(path, std::string(100000, 'z'));
  platform::SequentialFile file(path);
  EXPECT_EQ(file.Facts(), platform::FileFactsOf(path).value());
  std::string buffer(1 << 17, '\0');
  size_t total = 0;
  for (size_t n; (n = file.Read(buffer.data(), buffer.size())) > 0;) total += n;
  EXPECT_EQ(total, 100000u);

  EXPECT_FALSE(platform::FileFactsOf(dir / "missing"));
  EXPECT_FALSE(platform::FileFactsOf(dir.path())) << "a folder is no file";
  EXPECT_THROW(platform::SequentialFile(dir / "missing"), platform::SystemError);
}

}  // namespace
}  // namespace norv

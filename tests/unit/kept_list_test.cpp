// The kept server list: what a run keeps of the list it took, and that only a whole copy of
// the very list asked for comes back.
#include "client/kept_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace norv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kBase = "http://updates.example.com/myapp/";
const std::string kList = kBase + "2.5.0.17/UPDATE.XML";
const http::ResponseValidators kValidators{"\"5f2a-11\"", "Tue, 03 Mar 2026 10:00:00 GMT"};

class StringSink : public http::Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

class KeptListsTest : public ::testing::Test {
 protected:
  // A state folder that does not exist yet, as on a first run.
  std::string State() const {
    const char delim = platform::PathDelim();
    return dir_.path() + delim + "state" + delim + "UpdateNorv" + delim;
  }

  // Keeps `bytes` as the list at `list` of `base`.
  void Keep(const std::string& bytes, const std::string& base = kBase, const std::string& list = kList,
            const http::ResponseValidators& validators = kValidators) {
    WriteFile(dir_ / "UPDATE.XML", bytes);
    lists_.Keep(base, list, validators, dir_ / "UPDATE.XML");
  }

  // The bytes of the list kept for `base` at `list`; nothing when none is found.
  std::optional<std::string> Found(const std::string& base = kBase, const std::string& list = kList) const {
    const std::optional<KeptList> found = lists_.Find(base, list);
    if (!found) return std::nullopt;
    StringSink sink;
    KeptLists::Copy(*found, sink);
    return sink.bytes;
  }

  TempDir dir_;
  KeptLists lists_{State()};
  // Every byte value, line ends of both kinds, and what looks like the header's end.
  const std::string bytes_ = std::string("<?xml?>\r\n<FILELIST>\n\n\0\xFF", 25) + std::string(200000, 'x');
};

TEST_F(KeptListsTest, ListComesBackAsKeptWithItsValidators) {
  Keep(bytes_);
  const std::optional<KeptList> found = lists_.Find(kBase, kList);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, lists_.PathFor(kBase));
  EXPECT_EQ(found->validators.etag, kValidators.etag);
  EXPECT_EQ(found->validators.last_modified, kValidators.last_modified);
  EXPECT_EQ(found->size, static_cast<int64_t>(bytes_.size()));
  StringSink sink;
  KeptLists::Copy(*found, sink);
  EXPECT_TRUE(sink.bytes == bytes_);
  // One file in the state folder, named after the address; no temporary file stays.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(State())) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(State() + names[0], lists_.PathFor(kBase));
  EXPECT_EQ(names[0].size(), std::string("list-.kept").size() + 32);

  // Only one validator is enough to ask with.
  Keep(bytes_, kBase, kList, {"", kValidators.last_modified});
  ASSERT_TRUE(lists_.Find(kBase, kList));
  EXPECT_EQ(lists_.Find(kBase, kList)->validators.etag, "");
}

// A kept list belongs to one update address and one list address (one version): another
// address's list is never taken, and a newer list takes the place of the older one.
TEST_F(KeptListsTest, AnotherAddressIsNotTaken) {
  const std::string other_base = "http://mirror.example.com/myapp/";
  Keep("list of a");
  Keep("list of the mirror", other_base, other_base + "2.5.0.17/UPDATE.XML");
  EXPECT_NE(lists_.PathFor(kBase), lists_.PathFor(other_base));
  EXPECT_EQ(Found(), "list of a");
  EXPECT_EQ(Found(other_base, other_base + "2.5.0.17/UPDATE.XML"), "list of the mirror");
  EXPECT_EQ(Found(other_base, kList), std::nullopt);
  EXPECT_EQ(Found(kBase, kBase + "2.5.0.18/UPDATE.XML"), std::nullopt);  // the next version
  EXPECT_EQ(Found(kBase + "x/", kList), std::nullopt);

  Keep("list of 2.5.0.18", kBase, kBase + "2.5.0.18/UPDATE.XML");
  EXPECT_EQ(Found(kBase, kBase + "2.5.0.18/UPDATE.XML"), "list of 2.5.0.18");
  EXPECT_EQ(Found(), std::nullopt);

  lists_.Forget(kBase);
  EXPECT_EQ(Found(kBase, kBase + "2.5.0.18/UPDATE.XML"), std::nullopt);
  EXPECT_EQ(Found(other_base, other_base + "2.5.0.17/UPDATE.XML"), "list of the mirror");
}

// A copy that is not exactly what was kept (a changed byte, cut short, grown, a damaged
// header) is not found, so the run asks for the whole list.
TEST_F(KeptListsTest, DamagedCopyIsIgnored) {
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"a byte of the list", [](std::string f) { f[f.size() - 100] ^= 1; return f; }},
      {"cut short", [](std::string f) { f.pop_back(); return f; }},
      {"grown", [](std::string f) { return f + "x"; }},
      {"empty", [](std::string) { return std::string(); }},
      {"another format", [](std::string f) { f[f.find('1')] = '2'; return f; }},
      {"size in the header",
       [](std::string f) {
         const size_t at = f.find("\nsize ") + 6;
         f[at] = f[at] == '1' ? '2' : '1';
         return f;
       }},
      {"no number for the size", [](std::string f) { f.insert(f.find("\nsize ") + 6, "x"); return f; }},
      {"digest in the header",
       [](std::string f) {
         const size_t at = f.find("\nmd5 ") + 5;
         f[at] = f[at] == 'A' ? 'B' : 'A';
         return f;
       }},
      {"digest no digest", [](std::string f) { f[f.find("\nmd5 ") + 5] = 'g'; return f; }},
      {"a field missing", [](std::string f) { return f.erase(f.find("\netag "), f.find('\n', f.find("\netag ") + 1) - f.find("\netag ")); }},
      {"no end of the header", [](std::string f) { return f.substr(0, f.find("\n\n")); }},
      {"a header that never ends", [](std::string) { return std::string(64 * 1024, 'h'); }},
  };
  Keep(bytes_);
  const std::string whole = ReadFile(lists_.PathFor(kBase));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(lists_.PathFor(kBase), c.damage(whole));
    EXPECT_FALSE(lists_.Find(kBase, kList));
  }
  WriteFile(lists_.PathFor(kBase), whole);
  EXPECT_EQ(Found(), bytes_);

  // Damaged after it was found (another run keeping a new list meanwhile): the copy is
  // refused rather than handed out.
  const std::optional<KeptList> found = lists_.Find(kBase, kList);
  ASSERT_TRUE(found);
  std::string changed = whole;
  changed[changed.size() - 1] ^= 1;
  WriteFile(lists_.PathFor(kBase), changed);
  StringSink sink;
  EXPECT_THROW(KeptLists::Copy(*found, sink), platform::SystemError);
  platform::RemoveFile(lists_.PathFor(kBase));
  EXPECT_THROW(KeptLists::Copy(*found, sink), platform::SystemError);
}

// Kept only when it can be asked with and found again: within 64 MiB (and the bound the run
// asks Find with), with validators that fit a header, in a state folder that exists.
TEST_F(KeptListsTest, KeptOnlyWithinItsBounds) {
  Keep(std::string(KeptLists::kMaxListBytes + 1, 'x'));
  EXPECT_FALSE(lists_.Find(kBase, kList));
  Keep(bytes_, kBase, kList, {});
  EXPECT_FALSE(lists_.Find(kBase, kList));
  Keep(bytes_, kBase, kList, {"\"a\"\r\nX-Injected: 1", ""});
  EXPECT_FALSE(lists_.Find(kBase, kList));
  Keep(bytes_, kBase, kList, {std::string(http::kMaxValidatorBytes + 1, 'a'), ""});
  EXPECT_FALSE(lists_.Find(kBase, kList));
  Keep(bytes_, kBase, kBase + "2.5.0.17/UPDATE.XML\nsize 1");
  EXPECT_FALSE(lists_.Find(kBase, kBase + "2.5.0.17/UPDATE.XML\nsize 1"));

  Keep(bytes_);
  EXPECT_TRUE(lists_.Find(kBase, kList, static_cast<int64_t>(bytes_.size())));
  EXPECT_FALSE(lists_.Find(kBase, kList, static_cast<int64_t>(bytes_.size()) - 1));  // a signed MANIFEST_SIZE

  // No state folder, or one that cannot be made: nothing kept, nothing thrown.
  const KeptLists nowhere("");
  EXPECT_EQ(nowhere.PathFor(kBase), "");
  nowhere.Keep(kBase, kList, kValidators, dir_ / "UPDATE.XML");
  EXPECT_FALSE(nowhere.Find(kBase, kList));
  WriteFile(dir_ / "file", "a file where the folder would be");
  const KeptLists blocked(dir_ / "file" + platform::PathDelim());
  blocked.Keep(kBase, kList, kValidators, dir_ / "UPDATE.XML");
  EXPECT_FALSE(blocked.Find(kBase, kList));
}

}  // namespace
}  // namespace norv

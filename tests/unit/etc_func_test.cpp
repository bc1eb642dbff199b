#include "common/etc_func.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ascii.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const char kSep = norv::platform::PathDelim();

std::string Native(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', kSep);
  return relative;
}

// The folder argument as the callers give it, in the OS's own form.
std::string Folder(const norv::test::TempDir& dir) { return Native(dir.path()); }

// Entries below `base`, relative and with "/" between levels, for readable expectations.
std::multiset<std::string> Relative(const std::vector<std::string>& list, const std::string& base) {
  std::multiset<std::string> result;
  for (const auto& entry : list) {
    EXPECT_EQ(entry.compare(0, base.size(), base), 0) << entry << " is not below " << base;
    std::string rel = entry.substr(base.size());
    std::replace(rel.begin(), rel.end(), kSep, '/');
    result.insert(rel);
  }
  return result;
}

// Every folder entry is directly followed by everything below it, and by nothing else
// before that content ends.
void ExpectDepthFirst(const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& folder = list[i];
    if (folder.empty() || folder.back() != kSep) continue;
    size_t below = 0;
    for (const auto& e : list) below += e.size() > folder.size() && e.compare(0, folder.size(), folder) == 0;
    for (size_t k = 1; k <= below; ++k) {
      ASSERT_LT(i + k, list.size());
      EXPECT_EQ(list[i + k].compare(0, folder.size(), folder), 0)
          << list[i + k] << " interrupts the content of " << folder;
    }
  }
}

TEST(FindFilesRecursive, ListsEveryEntryDepthFirst) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "top.txt", "t");
  norv::test::WriteFile(dir / "noext", "n");
  norv::test::WriteFile(dir / ".hidden", "h");
  norv::test::WriteFile(dir / "a/f1.bin", "1");
  norv::test::WriteFile(dir / "a/b/f2", "2");
  norv::test::WriteFile(dir / "a/b/c/.dot", "3");
  fs::create_directories(dir / "a/empty");
  fs::create_directories(dir / "e");

  const std::multiset<std::string> expected = {
      "top.txt", "noext", ".hidden", "a/", "a/f1.bin", "a/b/", "a/b/f2", "a/b/c/",
      "a/b/c/.dot", "a/empty/", "e/"};
  const std::string base = Folder(dir) + kSep;
  for (const std::string& folder : {Folder(dir), Folder(dir) + kSep}) {
    std::vector<std::string> list = {"kept"};
    size_t hook_calls = 0;
    FindFilesRecursive(folder, "", list, [&] { ++hook_calls; });
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "kept");  // earlier content stays
    list.erase(list.begin());
    EXPECT_EQ(Relative(list, base), expected) << folder;
    EXPECT_EQ(hook_calls, list.size());
    ExpectDepthFirst(list);
    // Nothing is sorted, but the OS's order is not disturbed either: the same call twice
    // gives the same sequence.
    std::vector<std::string> again;
    FindFilesRecursive(folder, "*.*", again);
    EXPECT_EQ(again, list);
  }
}

TEST(FindFilesRecursive, OneFolderWithOneFile) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "a/f", "x");
  std::vector<std::string> list;
  FindFilesRecursive(Folder(dir), "*.*", list);
  const std::string base = Folder(dir) + kSep;
  EXPECT_EQ(list, (std::vector<std::string>{base + "a" + kSep, base + "a" + kSep + "f"}));
}

TEST(FindFilesRecursive, FoldersThatCannotBeListedAddNothing) {
  norv::test::TempDir dir;
  std::vector<std::string> list = {"kept"};
  FindFilesRecursive(dir / "missing", "", list);
  FindFilesRecursive(Native(dir / "missing") + kSep, "", list);
  norv::test::WriteFile(dir / "file", "x");
  FindFilesRecursive(Native(dir / "file"), "", list);
  fs::create_directories(dir / "empty");
  FindFilesRecursive(Native(dir / "empty"), "", list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});

  // A folder that vanishes between being listed and being entered: listed, nothing below.
  norv::test::WriteFile(dir / "p/gone/x", "x");
  list.clear();
  FindFilesRecursive(Native(dir / "p"), "", list, [&] { norv::test::RemoveTree(dir / "p/gone"); });
  EXPECT_EQ(Relative(list, Native(dir / "p") + kSep), (std::multiset<std::string>{"gone/"}));
}

TEST(FindFilesRecursive, LinksAreListedButNotEntered) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "d/f", "x");
  try {
    fs::create_directory_symlink(dir / "d", dir / "to_dir");
    fs::create_directory_symlink("..", dir / "d/up");  // a loop back to the top
    fs::create_symlink(dir / "d/f", dir / "to_file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
  } catch (const fs::filesystem_error& e) {
    GTEST_SKIP() << "no symbolic links here: " << e.what();
  }
  std::vector<std::string> list;
  size_t hook_calls = 0;
  FindFilesRecursive(Folder(dir), "", list, [&] { ++hook_calls; });
  EXPECT_EQ(Relative(list, Folder(dir) + kSep),
            (std::multiset<std::string>{"d/", "d/f", "d/up/", "to_dir/", "to_file", "dangling"}));
  EXPECT_EQ(hook_calls, list.size());
  ExpectDepthFirst(list);
}

// Masks read as the Windows folder enumeration reads them, at every level.
TEST(FindFilesRecursive, MaskAppliesAtEveryLevel) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "a.txt", "");
  norv::test::WriteFile(dir / "ab.txt", "");
  norv::test::WriteFile(dir / "B.TXT", "");
  norv::test::WriteFile(dir / "b.log", "");
  norv::test::WriteFile(dir / "noext", "");
  norv::test::WriteFile(dir / "sub.txt/x.txt", "");
  norv::test::WriteFile(dir / "sub.txt/y.log", "");
  norv::test::WriteFile(dir / "sub/z.txt", "");
  const std::multiset<std::string> all = {"a.txt", "ab.txt", "B.TXT", "b.log", "noext", "sub.txt/",
                                          "sub.txt/x.txt", "sub.txt/y.log", "sub/", "sub/z.txt"};
  const struct {
    const char* mask;
    std::multiset<std::string> expected;
  } cases[] = {
      {"", all},
      {"*.*", all},
      {"*", all},
      {"*.txt", {"a.txt", "ab.txt", "B.TXT", "sub.txt/", "sub.txt/x.txt"}},
      {"*.TxT", {"a.txt", "ab.txt", "B.TXT", "sub.txt/", "sub.txt/x.txt"}},
      {"?.txt", {"a.txt", "B.TXT"}},
      {"a*", {"a.txt", "ab.txt"}},
      {"noext.*", {"noext"}},
      {"*ext", {"noext"}},
      {"n?ext", {"noext"}},
      {"*.none", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    FindFilesRecursive(Folder(dir), c.mask, list);
    EXPECT_EQ(Relative(list, Folder(dir) + kSep), c.expected) << "mask " << c.mask;
  }
}

TEST(FileSizeOf, SizesInBytes) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "empty", "");
  norv::test::WriteFile(dir / "five", "12345");
  EXPECT_EQ(FileSizeOf(dir / "missing"), -1);
  EXPECT_EQ(FileSizeOf(dir.path()), -1);
  EXPECT_EQ(FileSizeOf(dir / "empty"), 0);
  EXPECT_EQ(FileSizeOf(dir / "five"), 5);

  // Beyond the 32-bit range the size stays exact.
  const std::string big = dir / "big";
  norv::test::WriteFile(big, "");
  const uintmax_t three_gib = uintmax_t(3) << 30;
  std::error_code ec;
  fs::resize_file(big, three_gib, ec);
  if (ec) GTEST_SKIP() << "cannot make a 3 GiB file here: " << ec.message();
  EXPECT_EQ(FileSizeOf(big), int64_t(3221225472));
}

TEST(ExpandEnvVars, LeavesPlainTextAndUnknownNames) {
  for (const char* text : {"", "plain text", "100%", "%", "%%", "a%%b",
                           "%NORV_SURELY_UNDEFINED_VARIABLE%", "x%NORV_SURELY_UNDEFINED_VARIABLE"}) {
    EXPECT_EQ(ExpandEnvVars(text), text);
  }
  const std::string tmp = ExpandEnvVars("%tmp%");
  EXPECT_NE(tmp, "%tmp%");
  EXPECT_TRUE(norv::platform::DirectoryExists(tmp)) << tmp;
  EXPECT_NE(tmp.back(), kSep) << "callers append the separator themselves";
}

TEST(Paths, SplitOnTheSeparator) {
  const struct {
    std::string path, folder, name;
  } cases[] = {
      {Native("/opt/app/UpdateNorv"), Native("/opt/app/"), "UpdateNorv"},
      {Native("/opt/app/"), Native("/opt/app/"), ""},
      {Native("/x"), Native("/"), "x"},
      {"name.exe", "", "name.exe"},
      {"", "", ""},
      {Native("rel/dir/f.txt"), Native("rel/dir/"), "f.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norv::ExtractFilePath(c.path), c.folder) << c.path;
    EXPECT_EQ(norv::ExtractFileName(c.path), c.name) << c.path;
  }
}

TEST(Paths, EachSystemSplitsByItsOwnRules) {
  using norv::PathStyle;
  const struct {
    PathStyle style;
    std::string path, folder, name;
  } cases[] = {
      {PathStyle::kWindows, "C:\\app\\Tamrik.exe", "C:\\app\\", "Tamrik.exe"},
      {PathStyle::kWindows, "C:name.txt", "C:", "name.txt"},  // the drive part ends in ":"
      {PathStyle::kWindows, "C:", "C:", ""},
      {PathStyle::kWindows, "\\\\srv\\share\\f", "\\\\srv\\share\\", "f"},
      {PathStyle::kWindows, "a/b.txt", "", "a/b.txt"},  // "/" is not the separator here
      {PathStyle::kPosix, "/opt/C:name.txt", "/opt/", "C:name.txt"},  // ":" is a plain letter
      {PathStyle::kPosix, "a\\b.txt", "", "a\\b.txt"},
      {PathStyle::kPosix, "/x", "/", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norv::ExtractFilePath(c.path, c.style), c.folder) << c.path;
    EXPECT_EQ(norv::ExtractFileName(c.path, c.style), c.name) << c.path;
  }
  EXPECT_EQ(norv::FromWireName("a\\b\\c", PathStyle::kPosix), "a/b/c");
  EXPECT_EQ(norv::FromWireName("a\\b\\c", PathStyle::kWindows), "a\\b\\c");
  EXPECT_EQ(norv::ToWireName("a/b/", PathStyle::kPosix), "a\\b\\");
  EXPECT_EQ(norv::ToWireName("a\\b", PathStyle::kWindows), "a\\b");
}

TEST(Paths, ProgramFolderEndsInSeparator) {
  EXPECT_EQ(norv::ParamStr0(), norv::platform::ExecutablePath());
  EXPECT_EQ(norv::ProgramFolder(), norv::ExtractFilePath(norv::platform::ExecutablePath()));

  norv::SetProgramPathForTesting(Native("/srv/prog/UpdateNorv"));
  EXPECT_EQ(norv::ParamStr0(), Native("/srv/prog/UpdateNorv"));
  EXPECT_EQ(norv::ProgramFolder(), Native("/srv/prog/"));
  norv::SetProgramPathForTesting("");
  EXPECT_EQ(norv::ParamStr0(), norv::platform::ExecutablePath());
  EXPECT_EQ(norv::ProgramFolder().back(), kSep);
}

TEST(Paths, WireNamesUseBackslashes) {
  EXPECT_EQ(norv::ToWireName(Native("a/b/c.txt")), "a\\b\\c.txt");
  EXPECT_EQ(norv::ToWireName(Native("dir/")), "dir\\");
  EXPECT_EQ(norv::FromWireName("a\\b\\c.txt"), Native("a/b/c.txt"));
  EXPECT_EQ(norv::FromWireName("dir\\"), Native("dir/"));
  EXPECT_EQ(norv::FromWireName(norv::ToWireName(Native("x/y/z"))), Native("x/y/z"));
  EXPECT_EQ(norv::ToWireName("plain"), "plain");
}

TEST(Paths, AsciiUpperCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(norv::AsciiToUpper(std::string("abc.Exe 1-z")), "ABC.EXE 1-Z");
  EXPECT_EQ(norv::AsciiToUpper(std::string("файл.txt")), "файл.TXT");
  EXPECT_EQ(norv::AsciiToUpper(std::string()), "");
}

}  // namespace

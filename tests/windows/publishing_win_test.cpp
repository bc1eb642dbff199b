// -publish of the real UpdateNorv.exe: the release root copied to a server folder, files
// that change in place replaced there, and -prune keeping the version the server named.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/fs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The keys are paths relative to the folder, so the maps of two different roots can be compared
// directly.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  const fs::path base = norv::test::PathOf(folder);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file())
      files[norv::test::Utf8Of(fs::relative(it->path(), base))] = ReadFile(norv::test::Utf8Of(it->path()));
  return files;
}

TEST(PublishingWin, TwoVersionsPublishedThenTheOlderPruned) {
  TempDir root;
  const std::string program = root.path() + "\\program", R = root.path() + "\\RELESE", www = root.path() + "\\www";
  norv::test::InstallUpdater(program, "UpdateNorv.exe");
  WriteFile(program + "\\Tamrik.exe", ReadFile(std::string(NORV_FIXTURES_DIR) + "/pe/no-version.exe"));
  ASSERT_TRUE(norv::platform::MakeDirectory(R));
  ASSERT_TRUE(norv::platform::MakeDirectory(www));
  norv::test::RunOptions options;
  options.cwd = program;
  options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
  options.timeout_seconds = 60;
  auto run = [&](std::vector<std::string> args) {
    auto r = norv::test::Run(program + "\\UpdateNorv.exe", args, options);
    r.out = WithoutCr(r.out);
    r.err = WithoutCr(r.err);
    return r;
  };

  for (const char* version : {"1.0", "2.0", "3.0"}) {
    SCOPED_TRACE(version);
    WriteFile(program + "\\Tamrik.exe.version", std::string(version) + "\r\n");
    WriteFile(program + "\\data\\a.txt", std::string("files of ") + version);
    auto r = run({"-mkrel"});
    // A failed release ends the test here, as the publishing below builds on it.
    ASSERT_EQ(r.err, "");
    r = run({"-publish", www, "-prune"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("Выпуск ") + version + " опубликован в " + www + ": файлов ", 0), 0u) << r.out;
    EXPECT_TRUE(ReadFile(www + "\\VERSION.XML").find(std::string("<CURRENT_VERSION>") + version + "<") !=
                std::string::npos);
    EXPECT_EQ(ReadFile(www + "\\" + version + "\\data\\a.txt"), std::string("files of ") + version);
  }
  // 2.0 was the server's version until 3.0 came: it stays; 1.0 is older than both.
  EXPECT_FALSE(norv::platform::DirectoryExists(www + "\\1.0"));
  EXPECT_TRUE(norv::platform::FileExists(www + "\\2.0\\UPDATE.XML"));
  auto published = Files(www), release = Files(R);
  // Pruning concerns the server folder, so files of 1.0 in the release root are left out of the
  // map before the comparison. erase returns the next iterator, which keeps the loop valid.
  for (auto it = release.begin(); it != release.end();)
    it = it->first.rfind("1.0", 0) == 0 ? release.erase(it) : std::next(it);
  EXPECT_EQ(published, release);
}

}  // namespace

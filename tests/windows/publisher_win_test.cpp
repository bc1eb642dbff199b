// The publisher's switches of the real UpdateNorv.exe say in one line what they wrote, or why
// they wrote nothing; a release root is never created.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "support/test_support.h"

namespace {

using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The C runtime ends lines with CR LF on Windows.
std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(PublisherWin, ToolsSayWhatTheyWroteOrWhyNothing) {
  const struct {
    const char* title;
    const char* main_image;  // fixture for Tamrik.exe; nullptr: none
    bool release_root;
    const char* sw;
    const char* out_start;  // stdout begins so and ends in out_end
    const char* out_end;
    const char* err_start;  // stderr begins so and ends in err_end
    const char* err_end;
    const char* version_file = nullptr;  // Tamrik.exe.version; nullptr: none
  } cases[] = {
      {"release", "version-pe32.exe", true, "-mkrel", "Релиз 2.5.0.17 создан в ",
       "\\..\\RELESE\\2.5.0.17\\\n", "", ""},
      {"no release root", "version-pe32.exe", false, "-mkrel", "", "",
       "Релиз не создан: нет папки релизов ", "\\..\\RELESE\\\n"},
      {"no version, no release root", "no-version.exe", false, "-mkrel", "", "",
       "Релиз не создан: у основного приложения ", "\\Tamrik.exe.version с номером версии\n"},
      {"no version resource, a version file beside it", "no-version.exe", true, "-mkrel", "Релиз 2.5.0.18 создан в ",
       "\\..\\RELESE\\2.5.0.18\\\n", "", "", "2.5.0.18\r\n"},
      {"descriptor", "version-pe32plus.exe", false, "-mkver", "Записан ",
       "\\VERSION.XML, версия 2.5.0.17\n", "", ""},
      {"descriptor without a main application", nullptr, false, "-mkver", "", "",
       "VERSION.XML: не найдено основное приложение ", "\\Tamrik.exe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir root;
    const std::string program = root.path() + "\\program";
    norv::test::InstallUpdater(program, "UpdateNorv.exe");
    if (c.main_image)
      WriteFile(program + "\\Tamrik.exe", ReadFile(std::string(NORV_FIXTURES_DIR) + "/pe/" + c.main_image));
    if (c.version_file) WriteFile(program + "\\Tamrik.exe.version", c.version_file);
    if (c.release_root) ASSERT_TRUE(norv::platform::MakeDirectory(root.path() + "\\RELESE"));

    norv::test::RunOptions options;
    options.cwd = program;
    options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
    options.timeout_seconds = 60;
    auto r = norv::test::Run(program + "\\UpdateNorv.exe", {c.sw}, options);
    r.out = WithoutCr(r.out);
    r.err = WithoutCr(r.err);
    // A tool that wrote nothing tells a script so (8).
    ASSERT_EQ(r.exit_code, std::string(c.out_start).empty() ? 8 : 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    EXPECT_TRUE(EndsWith(r.out, c.out_end)) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_TRUE(EndsWith(r.err, c.err_end)) << r.err;
    EXPECT_EQ(norv::platform::DirectoryExists(root.path() + "\\RELESE"), c.release_root);
  }
}

}  // namespace

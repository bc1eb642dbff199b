// Files that Windows reads in its own code pages, written by the real UpdateNorv.exe:
// INCLUDE_VERSION.txt and "version" in the ANSI code page, autoupdate.bat in the OEM one.
// The expectations follow the system's code pages; the suite runs under the default Wine
// locale (1252 / 437) and again under ru_RU (1251 / 866).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/ini_file.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/self_replace.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace {

using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

// "3.1 сборка 5": the FileVersion of the fixture two-translations.exe.
const std::string kVersion = "3.1 \xD1\x81\xD0\xB1\xD0\xBE\xD1\x80\xD0\xBA\xD0\xB0 5";

// kVersion in the ANSI code page, with the byte-order mark that a UTF-8 code page gets
// where the file has one; empty for a code page without expectations.
std::string AnsiVersion() {
  switch (::GetACP()) {
    case 1251: return "3.1 \xF1\xE1\xEE\xF0\xEA\xE0 5";
    case 1252: return "3.1 ?????? 5";
    case CP_UTF8: return kVersion;
    default: return {};
  }
}

class UpdaterProcess : public ::testing::Test {
 protected:
  TempDir root_;
  std::string program_ = root_.path() + "\\program";

  void SetUp() override {
    if (AnsiVersion().empty()) GTEST_SKIP() << "no expectations for ANSI code page " << ::GetACP();
    norv::test::InstallUpdater(program_, "UpdateNorv.exe");
  }

  norv::test::ProcessResult RunUpdater(const std::vector<std::string>& args) {
    norv::test::RunOptions options;
    options.cwd = program_;
    options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
    options.timeout_seconds = 60;
    return norv::test::Run(program_ + "\\UpdateNorv.exe", args, options);
  }
};

TEST_F(UpdaterProcess, IncludeVersionFileIsInTheAnsiCodePage) {
  WriteFile(program_ + "\\two-translations.exe", ReadFile(std::string(NORV_FIXTURES_DIR) + "/pe/two-translations.exe"));
  WriteFile(program_ + "\\updconf.ini", "[update]\r\nMainFile=two-translations.exe\r\n");
  ASSERT_TRUE(norv::platform::MakeDirectory(root_.path() + "\\RELESE"));  // the release root

  const auto result = RunUpdater({"-mkrel"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadFile(program_ + "\\INCLUDE_VERSION.txt"), "#define MyAppVersion \"" + AnsiVersion() + "\"");
}

TEST_F(UpdaterProcess, VersionFileIsInTheAnsiCodePage) {
  TempDir server_root;
  WriteFile(server_root / "VERSION.XML",
            "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n"
            "\t<CURRENT_VERSION>" + kVersion + "</CURRENT_VERSION>\r\n</ROOT>\r\n");
  norv::test::FaultServer server(server_root.path());

  const auto result = RunUpdater({"-getver", "/URL", server.Url("/")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string bom = ::GetACP() == CP_UTF8 ? "\xEF\xBB\xBF" : "";
  EXPECT_EQ(ReadFile(program_ + "\\version"), bom + AnsiVersion() + "\r\n");
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"/VERSION.XML"});
}

TEST(SelfReplaceScriptWin, IsInTheOemCodePage) {
  // "C:\Программы\" in the OEM code page.
  // "Не удалось заменить", the start of what it says when the copy fails.
  std::string folder, failure;
  switch (::GetOEMCP()) {
    case 866:
      folder = "C:\\\x8F\xE0\xAE\xA3\xE0\xA0\xAC\xAC\xEB\\";
      failure = "ECHO \x8D\xA5 \xE3\xA4\xA0\xAB\xAE\xE1\xEC \xA7\xA0\xAC\xA5\xAD\xA8\xE2\xEC ";
      break;
    case 437:
      folder = "C:\\?????????\\";
      failure = "ECHO ?? ??????? ???????? ";
      break;
    case CP_UTF8: break;
    default: GTEST_SKIP() << "no expectations for OEM code page " << ::GetOEMCP();
  }
  const std::string script = norv::platform::SelfReplaceScript(
      "C:\\Temp\\UPDATENORV.EXE",
      "C:\\\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD1\x8B\\UPDATENORV.EXE",
      "C:\\Temp\\autoupdate.bat", 4242);
  if (::GetOEMCP() == CP_UTF8) {
    EXPECT_EQ(script.rfind("\xEF\xBB\xBF@echo off\r\n", 0), 0u);
    return;
  }
  EXPECT_EQ(script.rfind("@echo off\r\n", 0), 0u);  // no byte-order mark
  EXPECT_NE(script.find("\"" + folder + "UPDATENORV.EXE\""), std::string::npos) << script;
  EXPECT_NE(script.find(failure), std::string::npos) << script;
  // Every line ends with CR LF, the last one too.
  EXPECT_EQ(script.substr(script.size() - 2), "\r\n");
  size_t lines = 0;
  for (size_t at = script.find("\r\n"); at != std::string::npos; at = script.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, size_t(std::count(script.begin(), script.end(), '\n')));
}

// A configuration saved without a byte-order mark in the ANSI code page (Notepad's default
// on a Russian system) is read as the profile functions read it.
TEST(CodePageIni, AFileWithoutMarkIsReadInTheAnsiCodePage) {
  std::string name, bytes;
  for (const char* candidate : {"\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD0\xB0.exe",  // Программа.exe
                                "Caf\xC3\xA9.exe"}) {                                                      // Café.exe
    const std::string ansi = norv::platform::ToAnsiCodePage(candidate);
    if (!norv::platform::IsValidUtf8(ansi) && norv::platform::FromAnsiCodePage(ansi) == candidate) {
      name = candidate;
      bytes = ansi;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "no test name fits this ANSI code page";
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "updconf.ini", "[update]\r\nMainFile=" + bytes + "\r\n");
  EXPECT_EQ(norv::config::IniFile(dir / "updconf.ini").ReadString("update", "MainFile", ""), name);
  // UTF-8 stays UTF-8.
  norv::test::WriteFile(dir / "utf8.ini", "[update]\r\nMainFile=" + name + "\r\n");
  EXPECT_EQ(norv::config::IniFile(dir / "utf8.ini").ReadString("update", "MainFile", ""), name);
}

}  // namespace

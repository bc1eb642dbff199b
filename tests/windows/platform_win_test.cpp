// The Windows platform layer against the real system (under Wine in this build).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_util.h"
#include "support/test_support.h"

namespace norv::platform {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// --- The test program as a child of its own tests --------------------------------------
// With NORV_TEST_CHILD set the program does one job and ends before any test runs:
//   "args:<file>"  writes its command-line arguments, one per line, into <file>;
//   "exit"         prints a line without flushing it and ends with ExitProcessNow(7).
const bool kChildDone = [] {
  // Runs as a static initialiser, before main and so before GoogleTest starts; that is how a child
  // never reaches the tests.
  const auto role = GetEnv("NORV_TEST_CHILD");
  if (!role) return false;
  if (role->rfind("args:", 0) == 0) {
    std::string lines;
    // No argc and argv are at hand before main, so the call passes 0 and nullptr and the arguments
    // have to come from the system.
    for (const std::string& arg : CommandLineArguments(0, nullptr)) lines += arg + "\n";
    WriteWholeFile(role->substr(5), lines);
    ExitProcessNow(0);
  }
  if (*role == "exit") {
    // With stdout redirected this stays in the C runtime's buffer, so it reaches the parent only
    // if ExitProcessNow flushes.
    std::printf("written before the end\n");
    ExitProcessNow(7);
  }
  return false;
}();

// Waits for a file that another process writes; empty when it does not come.
std::string WaitForFile(const std::string& path) {
  // 600 tries 100 ms apart: about a minute before giving up.
  for (int i = 0; i < 600; ++i) {
    if (FileExists(path)) {
      try {
        // The file exists as soon as the writer has created it, so opening it can still fail; the
        // next try comes 100 ms later.
        return ReadWholeFile(path);
      } catch (const SystemError&) {
        // still being written
      }
    }
    ::Sleep(100);
  }
  return {};
}

TEST(ProcessWin, StartedProgramGetsEveryArgumentBack) {
  TempDir dir;
  const std::string out = dir.path() + "\\args.txt";
  ScopedEnv child("NORV_TEST_CHILD", "args:" + out);
  // The arguments try the quoting rules of the Windows command line. There, backslashes count as
  // escapes only in front of a quote, so the two in the fifth argument are normally sent as five:
  // each doubled, plus one for the quote.
  const std::vector<std::string> args = {
      "plain", "with blank", "quote\"inside", "trailing\\", "back\\\\\"slash", "", "\xD0\xB6 \xD1\x8E"};
  StartProgram(ExecutablePath(), args, dir.path());
  std::string expected;
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(WaitForFile(out), expected);
}

TEST(ProcessWin, ExitProcessNowFlushesAndReturnsTheCode) {
  test::RunOptions options;
  options.env["NORV_TEST_CHILD"] = "exit";
  const test::ProcessResult result = test::Run(ExecutablePath(), {}, options);
  // Seven cannot be mistaken for GoogleTest's own 0 or 1, so it shows that the child ended in its
  // role.
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.out, "written before the end\r\n");  // stdout is in text mode
}

TEST(ProcessWin, StartingWhatDoesNotExistIsIgnored) {
  TempDir dir;
  StartProgram(dir.path() + "\\Tamrik.exe", {}, dir.path());  // no dialog, no error
}

// --- Paths and files ----------------------------------------------------------------------

TEST(FsWin, ExecutablePathAndSeparator) {
  EXPECT_EQ(PathDelim(), '\\');
  const std::string exe = ExecutablePath();
  EXPECT_TRUE(FileExists(exe)) << exe;
  // The expected tail is 20 characters long: the backslash, 15 for the name and 4 for .exe.
  EXPECT_EQ(exe.substr(exe.size() - 20), "\\norv_unit_tests.exe");
}

// A file reached under several names (hard links) is read under all of them at once, as
// the parallel hashing of a listing does; a writer that wants it alone still waits.
TEST(FsWin, ReadersShareAFileReachedUnderTwoNames) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  WriteFile(path, "12345");
  const std::string links[] = {dir / "link1.bin", dir / "link2.bin"};
  for (const std::string& link : links)
    ASSERT_TRUE(::CreateHardLinkW(Widen(link).c_str(), Widen(path).c_str(), nullptr))
        << SystemMessage(::GetLastError());
  {
    // Stays open through the loop, so each open inside it has to share the file with this one.
    InputFile reading(path);
    EXPECT_EQ(reading.Size(), 5);
    for (const std::string& name : {path, links[0], links[1]}) {
      EXPECT_EQ(FileSize(name), 5) << name;
      InputFile again(name);
      char buf[8];
      EXPECT_EQ(again.Read(buf, sizeof buf), 5u) << name;
    }
    // The writer asks for link1.bin while the open reader came through data.bin; both names lead
    // to one file, so the open is refused.
    EXPECT_THROW(OutputFile writer(links[0]), SystemError);
  }
  // Still 5 bytes: the refused writer did not empty the file.
  EXPECT_EQ(FileSize(links[1]), 5);
}

// Devices are not files, whatever their name says.
TEST(FsWin, DevicesAreNotOpenedAsFiles) {
  for (const char* device : {"NUL", "CONIN$"}) {
    EXPECT_EQ(FileSize(device), -1) << device;
    EXPECT_THROW(InputFile in(device), SystemError) << device;
    EXPECT_THROW(ReadWholeFile(device), SystemError) << device;
  }
}

TEST(FsWin, SizesAndFailuresOfOpening) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  EXPECT_EQ(FileSize(dir / "empty"), 0);
  EXPECT_EQ(FileSize(dir / "missing"), -1);
  EXPECT_EQ(FileSize(dir.path()), -1);
  try {
    InputFile missing(dir / "missing");
    FAIL() << "opened a missing file";
  } catch (const SystemError& e) {
    // Plain words for the user; the system's own text and code are kept apart.
    EXPECT_EQ(std::string(e.what()), "Не удалось открыть файл " + dir / "missing" + ": файл или папка не найдены");
    // Code 2 is the system's ERROR_FILE_NOT_FOUND; it is looked for in detail(), not in the
    // message.
    EXPECT_NE(e.detail().find(", код 2"), std::string::npos) << e.detail();
  }
}

TEST(FsWin, InputFileSeeksAndReadsToTheEnd) {
  TempDir dir;
  WriteFile(dir / "f", "abcdef");
  InputFile in(dir / "f");
  char buf[8] = {};
  in.Seek(4);
  EXPECT_EQ(in.Position(), 4);
  // From offset 4 only two of the six bytes are left; the short count, then 0, marks the end of
  // the file.
  EXPECT_EQ(in.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(in.Read(buf, sizeof buf), 0u);
}

TEST(FsWin, OutputFileModes) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  WriteFile(path, "old content");
  {
    OutputFile out(path);  // replaces
    out.Write("new", 3);
    out.Close();
  }
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_THROW(OutputFile(path, OutputFile::Mode::kCreateNew), SystemError);
  {
    OutputFile fresh(dir / "fresh.txt", OutputFile::Mode::kCreateNew);
    fresh.Write("x", 1);
    fresh.Close();
  }
  EXPECT_EQ(ReadFile(dir / "fresh.txt"), "x");
  // Missing parent folders are not created; opening fails.
  EXPECT_THROW(OutputFile(dir / "no\\such\\folder.txt"), SystemError);
}

TEST(FsWin, CopyMoveAndRenameRespectExistingTargets) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  // An existing target is an ordinary outcome here: false comes back instead of an exception, and
  // b keeps its content.
  EXPECT_FALSE(CopyFileNoReplace(dir / "a", dir / "b"));
  EXPECT_FALSE(MoveFileNoReplace(dir / "a", dir / "b"));
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_TRUE(CopyFileNoReplace(dir / "a", dir / "c"));
  EXPECT_TRUE(MoveFileNoReplace(dir / "c", dir / "d"));
  EXPECT_FALSE(FileExists(dir / "c"));
  // By now d holds the copy of a, so b changes from B to A, which needs a rename that replaces its
  // target.
  EXPECT_TRUE(RenameReplacing(dir / "d", dir / "b"));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(RemoveFile(dir.path()));
  EXPECT_TRUE(RemoveFile(dir / "b"));
  EXPECT_FALSE(RemoveFile(dir / "b"));
}

TEST(FsWin, FoldersAndNonAsciiNames) {
  TempDir dir;
  const std::string folder = dir.path() + "\\\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";  // "Папка"
  EXPECT_TRUE(MakeDirectory(folder));
  // False covers both a folder that is already there and, below, a missing parent: only the last
  // level is created.
  EXPECT_FALSE(MakeDirectory(folder));
  EXPECT_FALSE(MakeDirectory(dir.path() + "\\missing\\child"));
  EXPECT_TRUE(DirectoryExists(folder));
  EXPECT_FALSE(FileExists(folder));
  WriteWholeFile(folder + "\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "data");  // "файл.txt"
  std::vector<std::string> names;
  // Entries come with their bare UTF-8 name, and . and .. are not among them, or the list would
  // hold more than one.
  EXPECT_TRUE(EnumerateDirectory(folder, [&](const DirEntry& e) { names.push_back(e.name); }));
  EXPECT_EQ(names, std::vector<std::string>{"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"});
}

TEST(FsWin, EnumerationListsHiddenAndSystemEntries) {
  TempDir dir;
  WriteFile(dir / "hidden.txt", "h");
  WriteFile(dir / "system.txt", "s");
  WriteFile(dir / "plain.txt", "p");
  ASSERT_TRUE(MakeDirectory(dir / "sub"));
  ::SetFileAttributesW(Widen(dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW(Widen(dir / "system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
  std::vector<std::string> files, folders;
  EXPECT_TRUE(EnumerateDirectory(dir.path(), [&](const DirEntry& e) {
    EXPECT_FALSE(e.is_link) << e.name;
    (e.is_dir ? folders : files).push_back(e.name);
  }));
  // The order of enumeration is not relied on, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"hidden.txt", "plain.txt", "system.txt"}));
  EXPECT_EQ(folders, std::vector<std::string>{"sub"});
  EXPECT_FALSE(EnumerateDirectory(dir / "missing", [](const DirEntry&) { ADD_FAILURE(); }));
}

TEST(FsWin, LinksToFoldersAreListedAsLinks) {
  TempDir dir;
  ASSERT_TRUE(MakeDirectory(dir / "target"));
  WriteFile(dir / "target/inside.txt", "x");
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(Widen(dir.path() + "\\link").c_str(), Widen(dir.path() + "\\target").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged))
    GTEST_SKIP() << "no symbolic links here: " << SystemMessage(::GetLastError());
  if (::GetFileAttributesW(Widen(dir.path() + "\\link").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "CreateSymbolicLinkW reports success but makes no link (Wine)";
  // Set by the callback, because its checks prove nothing if the link is never listed.
  bool seen = false;
  EnumerateDirectory(dir.path(), [&](const DirEntry& e) {
    if (e.name != "link") return;
    seen = true;
    EXPECT_TRUE(e.is_link);
    EXPECT_TRUE(e.link_to_dir);
    // A link to a folder is not reported as a folder, so a walk that descends on is_dir alone does
    // not follow it.
    EXPECT_FALSE(e.is_dir);
  });
  EXPECT_TRUE(seen);
  // DirectoryExists, unlike the listing, looks through the link to its target.
  EXPECT_TRUE(DirectoryExists(dir.path() + "\\link"));
}

// --- Environment --------------------------------------------------------------------------

TEST(EnvWin, ExpandsLikeTheSystemWithin255Characters) {
  ScopedEnv name("NORV_TEST_NAME", "value");
  ScopedEnv empty("NORV_TEST_EMPTY", "");
  ScopedEnv unset("NORV_TEST_UNSET", std::nullopt);
  // Longer than the limit of 255, so the expansion has to cut it while GetEnv returns it whole.
  const std::string long_value(300, 'x');
  ScopedEnv long_one("NORV_TEST_LONG", long_value);
  const struct {
    const char* text;
    std::string expanded;
  } cases[] = {
      {"plain text", "plain text"},
      {"a%NORV_TEST_NAME%b", "avalueb"},
      {"%norv_test_name%", "value"},  // names ignore case
      {"[%NORV_TEST_EMPTY%]", "[]"},
      {"%NORV_TEST_UNSET%\\x", "%NORV_TEST_UNSET%\\x"},
      {"100%", "100%"},
      {"%NORV_TEST_LONG%", long_value.substr(0, 255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandEnvironment(c.text), c.expanded) << c.text;
  }
  // A variable that is set but empty stays distinct from one that is not set.
  EXPECT_EQ(GetEnv("NORV_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(GetEnv("NORV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(GetEnv("NORV_TEST_LONG"), long_value);
}

TEST(EnvWin, CutNeverSplitsACharacter) {
  // 254 ASCII characters, then one character of two UTF-16 units: it does not fit whole.
  ScopedEnv long_one("NORV_TEST_LONG", std::string(254, 'x') + "\xF0\x9F\x98\x80");
  // 254 + 2 units make 256, one over the limit. Cutting at 255 would leave half of a surrogate
  // pair, so the whole character goes and 254 units remain.
  EXPECT_EQ(ExpandEnvironment("%NORV_TEST_LONG%"), std::string(254, 'x'));
}

TEST(EnvWin, TemporaryFolderHasNoTrailingSeparator) {
  const std::string temp = TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(DirectoryExists(temp)) << temp;
  // "%tmp%" names the same folder as far as the environment says so.
  if (auto tmp = GetEnv("TMP")) {
    EXPECT_EQ(ExpandEnvironment("%tmp%"), *tmp);
  }
}

// --- Text ---------------------------------------------------------------------------------

TEST(TextWin, UpperCaseCoversCyrillic) {
  EXPECT_EQ(UpperCase("updatenorv.exe"), "UPDATENORV.EXE");
  // The letter U+0451 lies outside the main run of the alphabet and maps to U+0401, a distance of
  // 0x50 instead of 0x20, so a fixed offset would miss it.
  EXPECT_EQ(UpperCase("\xD0\xB0\xD0\xB1\xD0\xB2 \xD1\x91 z"),  // "абв ё z"
            "\xD0\x90\xD0\x91\xD0\x92 \xD0\x81 Z");                // "АБВ Ё Z"
  EXPECT_EQ(UpperCase(""), "");
}

TEST(TextWin, Utf16ConversionRoundTrips) {
  // One character each of one, two, three and four UTF-8 bytes; the last needs a surrogate pair,
  // D83D DE00, in UTF-16.
  const std::string text = "a\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, ж, €, an emoji
  EXPECT_EQ(Widen(text), std::wstring(L"a\x0436\x20AC\xD83D\xDE00"));
  EXPECT_EQ(Narrow(Widen(text)), text);
  // FF can never occur in UTF-8; it becomes the replacement character U+FFFD instead of an error.
  EXPECT_EQ(Widen("bad\xFF"), std::wstring(L"bad\xFFFD"));
}

// The byte forms depend on the system's code pages; the suite runs under the default
// Wine locale (1252 / 437) and again under ru_RU (1251 / 866).
TEST(CodePageWin, AnsiAndOemBytesOfTheActiveCodePages) {
  const std::string cyrillic = "\xD0\x96\xD0\xB6";  // "Жж"
  EXPECT_EQ(ToAnsiCodePage("ascii 1.0"), "ascii 1.0");
  EXPECT_EQ(ToOemCodePage("ascii 1.0"), "ascii 1.0");
  EXPECT_EQ(AnsiCodePageIsUtf8(), ::GetACP() == CP_UTF8);
  EXPECT_EQ(OemCodePageIsUtf8(), ::GetOEMCP() == CP_UTF8);
  switch (::GetACP()) {
    case 1251: EXPECT_EQ(ToAnsiCodePage(cyrillic), "\xC6\xE6"); break;
    case 1252:
      EXPECT_EQ(ToAnsiCodePage(cyrillic), "??");
      EXPECT_EQ(ToAnsiCodePage("\xC3\xA9"), "\xE9");  // "é"
      break;
    case CP_UTF8: EXPECT_EQ(ToAnsiCodePage(cyrillic), cyrillic); break;
    // GTEST_SKIP returns from the test, so the OEM half is not reached on such a system.
    default: GTEST_SKIP() << "no expectations for ANSI code page " << ::GetACP();
  }
  switch (::GetOEMCP()) {
    case 866: EXPECT_EQ(ToOemCodePage(cyrillic), "\x86\xA6"); break;
    case 437:
      EXPECT_EQ(ToOemCodePage(cyrillic), "??");
      EXPECT_EQ(ToOemCodePage("\xC3\xA9"), "\x82");  // "é"
      break;
    case CP_UTF8: EXPECT_EQ(ToOemCodePage(cyrillic), cyrillic); break;
    default: GTEST_SKIP() << "no expectations for OEM code page " << ::GetOEMCP();
  }
}

// --- Errors -------------------------------------------------------------------------------

TEST(ErrorWin, MessagesCarryTheSystemsText) {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  try {
    ThrowLastError("Opening x");
    FAIL();
  } catch (const SystemError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Opening x: ", 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // The bare number is the form SystemMessage falls back to when the system has no text for a
    // code, so real text must have been found here.
    EXPECT_NE(message, "Opening x: error 2");
  }
  // The code is printed as an unsigned decimal: 0xFFFFFFF0 is 4294967280, not -16.
  EXPECT_EQ(SystemMessage(0xFFFFFFF0u), "error 4294967280");
}

}  // namespace
}  // namespace norv::platform

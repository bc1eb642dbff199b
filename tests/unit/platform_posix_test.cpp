// The POSIX side of the platform layer: text, environment, starting programs, ending the
// process, and the file-system behaviour only POSIX can produce.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "common/etc_func.h"
#include "platform/env.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace p = norv::platform;

using norv::test::ScopedEnv;

// Waits until a file that a started program writes last appears; false after 20 seconds.
bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(UpperCase, AllLettersOfUtf8Text) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"genxml /url http://x", "GENXML /URL HTTP://X"},
      {"привет", "ПРИВЕТ"},
      {"ёлка Ёж", "ЁЛКА ЁЖ"},
      {"Tamrik.exe и Тамрик.EXE", "TAMRIK.EXE И ТАМРИК.EXE"},
      {"ÿçñ straße ǆ", "ŸÇÑ STRAßE Ǆ"},  // simple mappings only: ß stays
      {"αβγ", "ΑΒΓ"},
      {"123 !@# 日本", "123 !@# 日本"},
      {"𐐨", "𐐀"},  // outside the BMP
      // Bytes that are no UTF-8 pass through, the letters around them still change.
      {"a\xFF" "b\xC3", "A\xFF" "B\xC3"},
      {"\xD0\xBF\xD0", "\xD0\x9F\xD0"},
      {"\xC0\xAF" "z", "\xC0\xAF" "Z"},              // overlong
      {"\xED\xA0\x80" "z", "\xED\xA0\x80" "Z"},      // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(p::UpperCase(c.in), c.out) << c.in;
}

TEST(UpperCase, CodePagesAreUtf8ItselfHere) {
  EXPECT_EQ(p::ToAnsiCodePage("версия 1.0"), "версия 1.0");
  EXPECT_EQ(p::ToOemCodePage("copy /y"), "copy /y");
  EXPECT_FALSE(p::AnsiCodePageIsUtf8());
  EXPECT_FALSE(p::OemCodePageIsUtf8());
}

TEST(Environment, TempDirectory) {
  const struct {
    std::optional<std::string> tmpdir;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"/var/tmp//", "/var/tmp"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(p::TempDirectory(), c.expected) << c.tmpdir.value_or("(unset)");
  }
  ScopedEnv set("NORV_TEST_VALUE", "v=1");
  EXPECT_EQ(p::GetEnv("NORV_TEST_VALUE"), std::optional<std::string>("v=1"));
  ScopedEnv unset("NORV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(p::GetEnv("NORV_TEST_UNSET"), std::nullopt);
}

TEST(Environment, ExpandsReferences) {
  ScopedEnv tmpdir("TMPDIR", "/scratch/");
  ScopedEnv tmp_lower("tmp", std::nullopt);
  ScopedEnv tmp_upper("TMP", std::nullopt);
  ScopedEnv temp_upper("TEMP", std::nullopt);
  ScopedEnv temp_mixed("Temp", std::nullopt);
  ScopedEnv value("NORV_X", "value");
  ScopedEnv empty("NORV_EMPTY", "");
  ScopedEnv percent("NORV_PCT", "%NORV_X%");
  ScopedEnv undefined("NORV_UNDEF", std::nullopt);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%NORV_X%", "value"},
      {"a%NORV_X%b%NORV_X%c", "avaluebvaluec"},
      {"%NORV_EMPTY%|", "|"},
      {"%NORV_PCT%", "%NORV_X%"},  // values are not expanded again
      {"%NORV_UNDEF%", "%NORV_UNDEF%"},
      {"%norv_x%", "%norv_x%"},  // other names are exact here
      // A "%" that starts no known reference is text, and the scan goes on after it.
      {"%NORV_UNDEF%NORV_X%", "%NORV_UNDEFvalue"},
      {"%%NORV_X%", "%value"},
      {"50% of %NORV_X", "50% of %NORV_X"},
      {"%", "%"},
      {"%%", "%%"},
      // The temporary folder under the names Windows gives it, in any letter case.
      {"%tmp%\\autoupdate.sh", "/scratch\\autoupdate.sh"},
      {"%TMP%", "/scratch"},
      {"%Temp%/x", "/scratch/x"},
      {"%TEMPO%", "%TEMPO%"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::ExpandEnvironment(c.in), c.out) << c.in;

  // A variable of exactly that name wins over the temporary folder.
  ScopedEnv exact("tmp", "/exact");
  EXPECT_EQ(ExpandEnvVars("%tmp%"), "/exact");
  EXPECT_EQ(ExpandEnvVars("%TMP%"), "/scratch");
}

TEST(Environment, ExpansionIsCutTo255BytesOnACharacterBoundary) {
  ScopedEnv ascii("NORV_LONG", std::string(300, 'a'));
  EXPECT_EQ(p::ExpandEnvironment("%NORV_LONG%"), std::string(255, 'a'));
  EXPECT_EQ(p::ExpandEnvironment(std::string(255, 'b')), std::string(255, 'b'));

  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "я";  // 2 bytes each
  ScopedEnv wide("NORV_WIDE", cyrillic);
  EXPECT_EQ(p::ExpandEnvironment("%NORV_WIDE%"), cyrillic.substr(0, 254));
  EXPECT_EQ(p::ExpandEnvironment("x%NORV_WIDE%"), "x" + cyrillic.substr(0, 254));
  std::string four;
  for (int i = 0; i < 70; ++i) four += "😀";  // 4 bytes each
  ScopedEnv emoji("NORV_EMOJI", four);
  EXPECT_EQ(p::ExpandEnvironment("%NORV_EMOJI%"), four.substr(0, 252));
  EXPECT_EQ(p::ExpandEnvironment("ab%NORV_EMOJI%"), "ab" + four.substr(0, 252));
  EXPECT_EQ(p::ExpandEnvironment("abc%NORV_EMOJI%"), "abc" + four.substr(0, 252));
}

TEST(ReadFileVersion, ElfImagesGiveTheirEmbeddedVersion) {
  const std::string fixtures = std::string(NORV_FIXTURES_DIR) + "/pe/";
  EXPECT_EQ(p::ReadFileVersion(fixtures + "embedded-elf64.o"), "4.3.2.1");
  EXPECT_EQ(p::ReadFileVersion(fixtures + "embedded-elf32.o"), "4.3.2.1");
  EXPECT_EQ(p::ReadFileVersion(p::ExecutablePath()), "");  // the test program has none
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "elf", "\x7f" "ELF");
  EXPECT_EQ(p::ReadFileVersion(dir / "elf"), "");
}

TEST(CommandLine, ArgumentsAfterTheProgram) {
  char prog[] = "/opt/UpdateNorv", a1[] = "/URL", a2[] = "http://h/a b", a3[] = "";
  char* argv[] = {prog, a1, a2, a3, nullptr};
  EXPECT_EQ(p::CommandLineArguments(4, argv), (std::vector<std::string>{"/URL", "http://h/a b", ""}));
  EXPECT_EQ(p::CommandLineArguments(1, argv), std::vector<std::string>{});
}

// The started script reports where it runs, what it got and how it is attached, then
// writes `done` last.
constexpr char kReporter[] =
    "pwd > \"$OUT/cwd\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT/args\"\n"
    "cat > \"$OUT/stdin\"\n"
    "cut -d' ' -f6 /proc/$$/stat > \"$OUT/session\"\n"
    "if [ -e /proc/$$/fd/47 ]; then echo open; else echo closed; fi > \"$OUT/fd47\"\n"
    "touch \"$OUT/done\"\n";

TEST(StartProgram, RunsScriptsDetachedInTheirFolder) {
  norv::test::TempDir dir;
  const std::string work = dir / "work dir";
  fs::create_directories(work);
  // Not executable: a ".sh" name is run through /bin/sh.
  norv::test::WriteFile(dir / "folder with spaces/reporter.sh", kReporter);
  ScopedEnv out("OUT", dir.path());

  // A descriptor without close-on-exec must not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 47), 47);
  ::close(leaked);

  const std::vector<std::string> args = {"plain", "two words", "$HOME", "; rm -rf /", "'\"", ""};
  p::StartProgram(dir / "folder with spaces/reporter.sh", args, work);
  ::close(47);

  // The intermediate process is already reaped: nothing is left for us to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(WaitForFile(dir / "done"));
  EXPECT_EQ(norv::test::ReadFile(dir / "cwd"), work + "\n");
  EXPECT_EQ(norv::test::ReadFile(dir / "args"), "plain\ntwo words\n$HOME\n; rm -rf /\n'\"\n\n");
  EXPECT_EQ(norv::test::ReadFile(dir / "stdin"), "");
  EXPECT_NE(std::stoi(norv::test::ReadFile(dir / "session")), ::getsid(0));
  EXPECT_EQ(norv::test::ReadFile(dir / "fd47"), "closed\n");
}

TEST(StartProgram, RunsExecutablesByRelativePath) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "app/main-app", std::string("#!/bin/sh\n") + kReporter);
  p::MakeExecutable(dir / "app/main-app");
  ScopedEnv out("OUT", dir.path());

  // The name is taken from our current folder, not from the program's working folder.
  const std::string old_cwd = fs::current_path();
  fs::current_path(dir.path());
  p::StartProgram("app/main-app", {"x"}, dir / "app");
  fs::current_path(old_cwd);

  ASSERT_TRUE(WaitForFile(dir / "done"));
  EXPECT_EQ(norv::test::ReadFile(dir / "cwd"), dir / "app\n");
  EXPECT_EQ(norv::test::ReadFile(dir / "args"), "x\n");
}

TEST(StartProgram, MissingProgramIsIgnored) {
  norv::test::TempDir dir;
  p::StartProgram(dir / "missing", {}, dir.path());
  p::StartProgram(dir / "missing.sh", {}, dir / "missing folder");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ExitProcessNow, FlushesBufferedOutput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(nullptr);
  std::cout.flush();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::ios::sync_with_stdio(false);  // std::cout gets its own buffer
    std::printf("from printf;");
    std::cout << "from cout";
    p::ExitProcessNow(7);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_NE(got.find("from printf;"), std::string::npos) << got;
  EXPECT_NE(got.find("from cout"), std::string::npos) << got;
}

TEST(FindFilesRecursive, UnreadableFolderAddsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root; see the vanishing folder case";
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "locked/secret", "x");
  norv::test::WriteFile(dir / "open/f", "x");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  std::vector<std::string> list;
  FindFilesRecursive(dir.path(), "", list);
  ::chmod((dir / "locked").c_str(), 0755);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{dir / "locked/", dir / "open/", dir / "open/f"}));
}

}  // namespace

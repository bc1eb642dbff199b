// The release version of a main application that carries no Windows version resource: an
// ELF program with a ".norv_version" section that objcopy added, or a script (or program)
// with "<MainFile>.version" beside it. -mkrel and -mkver of the real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process/process_fixtures.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using proc::kOwnVersion;

constexpr const char* kObjcopy = "/usr/bin/objcopy";
constexpr const char* kElfSource = "/usr/bin/true";

enum class Main { kElf, kScript, kNone };

// A program folder, its updater and an empty release root beside it; the main application
// is made by the case.
struct LinuxProgram {
  TempDir root;
  std::string prog = root / "prog", tmp = root / "tmp", R = root / "RELESE";
  std::string exe;

  explicit LinuxProgram(const std::string& main_file) {
    exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    fs::create_directories(R);
    WriteFile(prog + "/updconf.ini",
              "[update]\r\nURL=http://example.invalid/\r\nMainFile=" + main_file + "\r\n"
              "[excludes]\r\n1=updconf.ini\r\n2=INCLUDE_VERSION.txt\r\n");
  }

  ProcessResult Run(const std::string& sw) const { return test::Run(exe, {sw}, proc::Headless(prog, tmp)); }
};

// A copy of a real ELF program at `path`, with `section` (exact bytes) as ".norv_version",
// added the way README shows. False when objcopy refuses.
bool MakeElf(const std::string& path, const std::optional<std::string>& section, const std::string& work) {
  fs::create_directories(fs::path(path).parent_path());
  if (!section) {
    fs::copy_file(kElfSource, path);
    return true;
  }
  WriteFile(work + "/section.bin", *section);
  const ProcessResult r = test::Run(
      kObjcopy, {"--remove-section", ".norv_version", "--add-section", ".norv_version=" + work + "/section.bin",
                 "--set-section-flags", ".norv_version=noload,readonly", kElfSource, path});
  return r.exit_code == 0;
}

void MakeScript(const std::string& path) {
  WriteFile(path, "#!/bin/sh\necho Tamrik\n");
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
}

struct VersionCase {
  const char* title;
  Main main;
  std::optional<std::string> section;       // bytes of .norv_version (kElf only)
  std::optional<std::string> version_file;  // bytes of <MainFile>.version; nullopt: none
  std::string version;                      // the release; empty: none
  std::string why;  // otherwise after "Релиз не создан: "; <M> is the main application's path
};

const std::string kNoSectionAdvice =
    "у основного приложения <M> нет версии: добавьте в него раздел .norv_version или положите "
    "рядом файл <M>.version с номером версии";
const std::string kBadFile =
    "в файле <M>.version нет номера версии: нужна одна строка из цифр и точек, например 2.5.0.17";
const std::string kBadSection =
    "в разделе .norv_version основного приложения <M> нет номера версии: нужны только цифры и "
    "точки, например 2.5.0.17";

std::string WithMain(std::string text, const std::string& main) {
  for (size_t at; (at = text.find("<M>")) != std::string::npos;) text.replace(at, 3, main);
  return text;
}

// The main application sits one level down (MainFile=bin\...), so that a version file is
// looked for beside it and not in the program folder.
TEST(LinuxVersionProcess, ReleaseNamedBySectionOrVersionFile) {
  const std::string thirty_two = "1234567890.1234567890.1234567890";
  const VersionCase cases[] = {
      // An ELF program with the section.
      {"section with its NUL", Main::kElf, std::string("2.5.0.17\0", 9), std::nullopt, "2.5.0.17", ""},
      {"section made of a text file: no NUL, a line end", Main::kElf, "2.5.0.17\n", std::nullopt, "2.5.0.17", ""},
      {"the section wins over a version file", Main::kElf, std::string("2.5.0.17\0", 9), "9.9\n", "2.5.0.17", ""},
      {"section that is no version", Main::kElf, std::string("v2.5 beta\0", 10), "3.0\n", "", kBadSection},
      {"an empty section is none", Main::kElf, std::string("\0", 1), "3.1\n", "3.1", ""},
      // Neither a version resource nor a section.
      {"ELF without the section, with a version file", Main::kElf, std::nullopt, "3.1.4\n", "3.1.4", ""},
      {"ELF with neither", Main::kElf, std::nullopt, std::nullopt, "", kNoSectionAdvice},
      {"script, LF", Main::kScript, std::nullopt, "2.5.0.17\n", "2.5.0.17", ""},
      {"script, a Windows editor's BOM and CR LF", Main::kScript, std::nullopt, "\xEF\xBB\xBF 2.5.0.17\r\n",
       "2.5.0.17", ""},
      {"script, one number, no line end", Main::kScript, std::nullopt, "7", "7", ""},
      {"script, 32 characters", Main::kScript, std::nullopt, thirty_two + "\n", thirty_two, ""},
      {"script with neither", Main::kScript, std::nullopt, std::nullopt, "", kNoSectionAdvice},
      // Version files that name no version.
      {"empty file", Main::kScript, std::nullopt, "", "", kBadFile},
      {"only a line end", Main::kScript, std::nullopt, "\n", "", kBadFile},
      {"words after the number", Main::kScript, std::nullopt, "2.5.0.17 beta\n", "", kBadFile},
      {"a letter in it", Main::kScript, std::nullopt, "v2.5\n", "", kBadFile},
      {"two lines", Main::kScript, std::nullopt, "2.5\n2.6\n", "", kBadFile},
      {"a way out of the release root", Main::kScript, std::nullopt, "../2.5\n", "", kBadFile},
      {"two dots in a row", Main::kScript, std::nullopt, "2..5\n", "", kBadFile},
      {"a dot at the end", Main::kScript, std::nullopt, "2.5.\n", "", kBadFile},
      {"a dot alone", Main::kScript, std::nullopt, ".\n", "", kBadFile},
      {"33 characters", Main::kScript, std::nullopt, thirty_two + "1\n", "", kBadFile},
      {"a long file that starts with a version", Main::kScript, std::nullopt, "2.5\n" + std::string(300, ' '), "",
       kBadFile},
      {"a NUL after the number", Main::kScript, std::nullopt, std::string("2.5\0", 4), "", kBadFile},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.title);
    LinuxProgram p("bin\\tamrik");
    const std::string main = p.prog + "/bin/tamrik";
    if (c.main == Main::kElf) {
      ASSERT_TRUE(MakeElf(main, c.section, p.tmp));
    } else {
      MakeScript(main);
    }
    if (c.version_file) WriteFile(main + ".version", *c.version_file);

    // -mkver: the descriptor names the version (or none), and says which.
    ProcessResult r = p.Run("-mkver");
    ASSERT_EQ(r.exit_code, c.version.empty() ? 8 : 0) << r.err;  // 8: no release named
    EXPECT_EQ(ReadFile(p.prog + "/VERSION.XML"), proc::VersionDescriptor(kOwnVersion, c.version));
    if (c.version.empty()) {
      EXPECT_EQ(r.err, "VERSION.XML: " + WithMain(c.why, main) + "\n");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "Записан " + p.prog + "/VERSION.XML, версия " + c.version + "\n");
    }
    fs::remove(p.prog + "/VERSION.XML");

    r = p.Run("-mkrel");
    ASSERT_EQ(r.exit_code, c.version.empty() ? 8 : 0) << r.err;
    if (c.version.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Релиз не создан: " + WithMain(c.why, main) + "\n");
      EXPECT_TRUE(fs::is_empty(p.R));
      continue;
    }
    EXPECT_EQ(r.err, "");
    const std::string V = p.R + "/" + c.version;
    EXPECT_EQ(r.out, "Релиз " + c.version + " создан в " + p.prog + "/../RELESE/" + c.version + "/\n");
    EXPECT_EQ(ReadFile(p.R + "/VERSION.XML"), proc::VersionDescriptor(kOwnVersion, c.version));
    // The version file is one of the application's files: published as it stands.
    std::set<std::string> published = {"UPDATE.XML", "UpdateNorv", "bin\\tamrik"};
    if (c.version_file) published.insert("bin\\tamrik.version");
    EXPECT_EQ(proc::TreeNames(V, false), published);
    EXPECT_EQ(ReadFile(V + "/bin/tamrik"), ReadFile(main));
    const proc::ParsedManifest m = proc::ParseManifest(ReadFile(V + "/UPDATE.XML"));
    published.erase("UPDATE.XML");
    EXPECT_EQ(std::set<std::string>(m.names.begin(), m.names.end()), published);
    EXPECT_EQ(ReadFile(p.prog + "/INCLUDE_VERSION.txt"), "#define MyAppVersion \"" + c.version + "\"");
    // The section leaves the program as runnable as it was, and keeps its mode in the release.
    EXPECT_EQ(test::Run(V + "/bin/tamrik", {}).exit_code, 0);
  }
}

// A version file that is not a regular file is never waited on, nor taken for a missing one.
TEST(LinuxVersionProcess, VersionFileThatIsAFifoIsNamedNotWaitedOn) {
  LinuxProgram p("tamrik.sh");
  const std::string main = p.prog + "/tamrik.sh", version_file = main + ".version";
  MakeScript(main);
  ASSERT_EQ(::mkfifo(version_file.c_str(), 0644), 0);
  RunOptions options = proc::Headless(p.prog, p.tmp);
  options.timeout_seconds = 20;
  const ProcessResult r = test::Run(p.exe, {"-mkrel"}, options);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\nРелиз не создан: не удалось открыть файл " + version_file + ": это не обычный файл\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(p.R));
}

// README's objcopy line, as a publisher would paste it: twice over one program (a second
// release of it), then -mkrel.
TEST(LinuxVersionProcess, ReadmeRecipeForAnElfProgram) {
  const std::string readme = ReadFile(std::string(NORV_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n### The version of a Linux program or a script\n");
  ASSERT_NE(section, std::string::npos);
  const size_t at = readme.find("objcopy ", section);
  ASSERT_NE(at, std::string::npos);
  const std::string line = readme.substr(at, readme.find('\n', at) - at);

  LinuxProgram p("tamrik");
  fs::copy_file(kElfSource, p.prog + "/tamrik");
  for (int run = 0; run < 2; ++run) {
    RunOptions options;
    options.cwd = p.prog;
    const ProcessResult r = test::Run("/bin/bash", {"-c", line}, options);
    ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.err;
  }
  const ProcessResult r = p.Run("-mkrel");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Релиз 2.5.0.17 создан в " + p.prog + "/../RELESE/2.5.0.17/\n");
  EXPECT_EQ(test::Run(p.R + "/2.5.0.17/tamrik", {}).exit_code, 0);
}

}  // namespace
}  // namespace norv::test

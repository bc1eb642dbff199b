// The publisher's switches of the real executable: -genxml, -mkver and -mkrel in a
// temporary program folder, every byte they write checked against what the test itself
// computes from the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/process_fixtures.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using proc::Headless;
using proc::kMainVersion;
using proc::kOwnVersion;

// Pseudo-random bytes that are the same on every run.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string AllByteValues() {
  std::string out;
  for (int i = 0; i < 512; ++i) out += static_cast<char>(i & 0xFF);
  return out;
}

constexpr const char* kConfig =
    "[update]\r\n"
    "MainFile=Tamrik.exe\r\n"
    "[excludes]\r\n"
    "conf=updconf.ini\r\n"
    "folder=skip\\\r\n"
    "logs=.log\r\n"
    "cyr=.дат\r\n"
    "two=hide\\\r\n"
    "none=\r\n";

// What the exclusion list above takes out of the folder that MakeProgramFolder builds.
const std::set<std::string> kExcludedFiles = {"updconf.ini", "old_updconf.ini", "app.log",
                                              "отчёт.ДАТ", "data\\img\\TRACE.LOG"};
const std::set<std::string> kExcludedDirs = {"skip\\", "hide\\"};

// <root>/prog: the updater, the main application and files that try the manifest's rules.
struct ProgramFolder {
  TempDir root;
  std::string prog = root / "prog";
  std::string tmp = root / "tmp";
  std::string release_root = root / "RELESE";
  std::string exe;

  explicit ProgramFolder(const std::string& config = kConfig) {
    exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
    WriteFile(prog + "/updconf.ini", config);
    WriteFile(prog + "/empty.dat", "");
    WriteFile(prog + "/a&b.txt", "ampersand\n");
    WriteFile(prog + "/данные.txt", "кириллица\r\n");
    WriteFile(prog + "/ lead.txt", "leading blank");
    WriteFile(prog + "/q\"'<>.txt", "all five escapes");
    WriteFile(prog + "/.hidden", "hidden files are listed too");
    WriteFile(prog + "/old_updconf.ini", "a longer stem ends in an entry");
    WriteFile(prog + "/updconf.ini.bak", "only begins with an entry");
    WriteFile(prog + "/app.log", "log");
    WriteFile(prog + "/отчёт.ДАТ", "excluded by a lower-case Cyrillic entry");
    WriteFile(prog + "/big.bin", Noise(3 * 1024 * 1024 + 17, 7));
    WriteFile(prog + "/data/readme.txt", Noise(1200, 1));
    WriteFile(prog + "/data/img/logo.png", AllByteValues());
    WriteFile(prog + "/data/img/TRACE.LOG", "excluded, whatever the case");
    WriteFile(prog + "/skip/kept.txt", "its folder is excluded, the file is not");
    WriteFile(prog + "/hide/sub/deep.txt", "two levels below an excluded folder");
  }

  proc::RunResultHelper;
};

}  // namespace
}  // namespace norv::test

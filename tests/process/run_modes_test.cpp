// Which mode the real executable picks from its command line, and how each mode ends:
// exit code, stderr and the files it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process/process_fixtures.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using proc::kMainVersion;

constexpr const char* kConnectionError = "Ошибка подключения: ";
// This installation names no update address: the window says so at its start.
constexpr const char* kNoAddress = "Ошибка: Не задан адрес обновления: ";

// <root>/prog with the updater and the main application, <root>/RELESE beside it, and no
// updconf.ini: the update URL is "/", which no server answers.
struct Installation {
  TempDir root;
  std::string prog = root / "prog";
  std::string tmp = root / "tmp";
  std::string release_root = root / "RELESE";
  std::string exe;

  Installation() {
    exe = InstallUpdater(prog);
    proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
    fs::create_directories(tmp);
    fs::create_directories(release_root);
  }

  ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd = "") const {
    return test::Run(exe, args, proc::Headless(cwd.empty() ? prog : cwd, tmp));
  }
};

enum class Outcome {
  kWindow,      // console view: the start-up version check fails, nothing is written
  kManifest,    // UPDATE.XML only
  kDescriptor,  // VERSION.XML only
  kRelease,     // the release tree, and nothing left in the program folder
};

struct ModeCase {
  std::vector<std::string> args;
  Outcome outcome;
};

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const auto& a : args) text += " [" + a + "]";
  return text;
}

TEST(RunModesProcess, CommandLinePicksOneMode) {
  const ModeCase cases[] = {
      {{"-genxml"}, Outcome::kManifest},
      {{"/GENXML"}, Outcome::kManifest},
      {{"-GenXml"}, Outcome::kManifest},
      {{"genxml"}, Outcome::kWindow},
      {{"--genxml"}, Outcome::kWindow},
      {{"/genxml=1"}, Outcome::kWindow},
      {{"/genxml:1"}, Outcome::kWindow},
      {{}, Outcome::kWindow},
      {{"/MAX"}, Outcome::kWindow},
      {{"-update", "-admin"}, Outcome::kWindow},
      {{"-mkver"}, Outcome::kDescriptor},
      {{"/MKVER", "-mkver"}, Outcome::kDescriptor},
      // The first batch switch in the order genxml, mkrel, mkver, getver wins.
      {{"-mkver", "-genxml"}, Outcome::kManifest},
      {{"-mkver", "-mkrel"}, Outcome::kRelease},
      {{"-getver", "-mkver"}, Outcome::kDescriptor},
      // update and admin belong to the window's start-up, which a batch run never reaches:
      // no self-update check, so no connection error.
      {{"-genxml", "-admin"}, Outcome::kManifest},
      {{"-mkrel", "-update"}, Outcome::kRelease},
      {{"-update", "ignored", "-mkrel"}, Outcome::kRelease},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    Installation inst;
    const ProcessResult r = inst.Run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.outcome == Outcome::kWindow ? 2 : 0) << r.err;

    const bool manifest = Exists(inst.prog + "/UPDATE.XML");
    const bool descriptor = Exists(inst.prog + "/VERSION.XML");
    const bool release = Exists(inst.release_root + "/" + kMainVersion + "/UPDATE.XML");
    if (c.outcome == Outcome::kWindow) {
      EXPECT_NE(r.err.find(kNoAddress), std::string::npos) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(manifest, c.outcome == Outcome::kManifest);
    EXPECT_EQ(descriptor, c.outcome == Outcome::kDescriptor);
    EXPECT_EQ(release, c.outcome == Outcome::kRelease);
    EXPECT_EQ(Exists(inst.release_root + "/VERSION.XML"), c.outcome == Outcome::kRelease);
    EXPECT_FALSE(Exists(inst.prog + "/version"));
  }
}

TEST(RunModesProcess, GetverWithUnreachableServerWritesNothing) {
  for (const bool earlier_file : {false, true}) {
    SCOPED_TRACE(earlier_file ? "an earlier version file" : "no version file");
    Installation inst;
    if (earlier_file) WriteFile(inst.prog + "/version", "9.9\r\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";

    const ProcessResult r = inst.Run({"-getver", "/URL", url});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);  // no server
    EXPECT_EQ(r.err.rfind(kConnectionError, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string(kConnectionError).size() + 1) << "the error's own message";
    if (earlier_file) {
      EXPECT_EQ(ReadFile(inst.prog + "/version"), "9.9\r\n");
    } else {
      EXPECT_FALSE(Exists(inst.prog + "/version"));
    }
  }
}

// Without an address nothing is asked: the error names what is missing, and it is no
// connection error.
TEST(RunModesProcess, GetverWithoutAnAddressNamesWhatIsMissing) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* config;  // nullptr: none
    std::string says;
  };
  const Case cases[] = {
      {"no updconf.ini", {"-getver"}, nullptr, "нет файла "},
      {"no URL key", {"-getver"}, "[update]\r\nMainFile=Tamrik.exe\r\n", "в файле "},
      {"-url without a value", {"-getver", "-url"}, "[update]\r\nURL=http://127.0.0.1:9/\r\n",
       "после ключа -url нет адреса"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Installation inst;
    fs::remove(inst.prog + "/updconf.ini");
    if (c.config) WriteFile(inst.prog + "/updconf.ini", c.config);
    const ProcessResult r = inst.Run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind(std::string(kNoAddress) + c.says, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(kConnectionError), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(inst.prog + "/version"));
  }
}

TEST(RunModesProcess, GetverWritesTheVersionIntoTheCurrentDirectory) {
  Installation inst;
  TempDir served;
  WriteFile(served / "base/VERSION.XML", proc::VersionDescriptor("1.0.0.0", "3.4.5.6"));
  FaultServer server(served.path());
  const std::string work = inst.root / "work";
  fs::create_directories(work);

  // The URL without its final "/" gets one.
  const ProcessResult r = inst.Run({"/getver", "/URL", server.Url("/base")}, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(work + "/version"), "3.4.5.6\r\n");  // UTF-8, no byte-order mark
  EXPECT_FALSE(Exists(inst.prog + "/version"));
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"/base/VERSION.XML"});
  EXPECT_TRUE(fs::is_empty(inst.tmp)) << "the descriptor's temporary copy is removed";
}

TEST(RunModesProcess, BatchOperationThatFailsExitsWithOne) {
  struct FailCase {
    const char* title;
    std::vector<std::string> args;
    std::string blocked;  // a folder where the operation must save a file
  };
  const FailCase cases[] = {
      {"manifest", {"-genxml"}, "UPDATE.XML"},
      {"descriptor", {"-mkver"}, "VERSION.XML"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.title);
    Installation inst;
    fs::create_directories(inst.prog + "/" + c.blocked);
    const ProcessResult r = inst.Run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Ошибка: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("Ошибка: \n").size()) << "the error's own text";
    EXPECT_TRUE(fs::is_directory(inst.prog + "/" + c.blocked));
  }
}

}  // namespace
}  // namespace norv::test

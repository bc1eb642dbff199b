// Mirrors named in [mirrors] of updconf.ini: a server that does not answer, answers with an
// error, or goes away during the download pass hands the run to the next one, which the log
// names; every file is still checked against the list. Without mirrors nothing changes
// (every other end-to-end test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/interrupted_run.h"
#include "support/fault_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

class MirrorsTest : public InterruptedRunTest {
 protected:
  // Writes a whole new updconf.ini, so tests call it after MakeClient for these settings to be the
  // ones in force. The file lists itself under [excludes] because it belongs to the client and is
  // not one of the published files.
  void ConfigureWithMirrors(const std::string& url, const std::vector<std::string>& mirrors) {
    std::string ini = "[update]\r\nURL=" + url + "\r\n[mirrors]\r\n";
    // Mirror keys count from 1 in the order given: {failing, mirror} becomes "1=" for failing and
    // "2=" for mirror.
    for (size_t i = 0; i < mirrors.size(); ++i) ini += std::to_string(i + 1) + "=" + mirrors[i] + "\r\n";
    ini += "[excludes]\r\n1=updconf.ini\r\n";
    WriteFile(client_ + "/updconf.ini", ini);
  }

  static bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines)
      if (StartsWith(line, start)) return true;
    return false;
  }
};

TEST_F(MirrorsTest, AServerThatDoesNotAnswerHandsTheRunToTheNextMirror) {
  Publish(5, 3000);
  FaultServer mirror(release_root_);
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  const std::string failing = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  MakeClient(dead);
  // The first mirror is dead as well, so the run has to get past two addresses before it reaches
  // the one that serves.
  ConfigureWithMirrors(dead, {failing, mirror.Url("/")});

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  EXPECT_EQ(run.errors, std::vector<std::string>{}) << "a mirror that serves leaves no error box";
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone);
  // The expected text stops at the opening bracket, which leaves the reason after it free to vary.
  EXPECT_TRUE(HasLineStarting(run.lines, "Сервер " + dead + " не ответил (")) << r.out;
  EXPECT_TRUE(HasLineStarting(run.lines, "Описание версий получено с зеркала " + mirror.Url("/"))) << r.out;
  ExpectClientIsTheRelease();
  // Everything came from the one that answered.
  EXPECT_GT(mirror.Count("/2.5.0.17/UPDATE.XML"), 0);
}

struct FirstServerFault {
  const char* name;
  const char* rules;  // the first server's faults
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of
// FirstServerFault; failures then show the case name instead of raw bytes.
void PrintTo(const FirstServerFault& fault, std::ostream* os) { *os << fault.name; }

// The first case fails at the list, after VERSION.XML was served. In the second, the empty rules
// keep both XML files out of "*", so only the release's own files are cut off and the switch comes
// during the download pass.
const FirstServerFault kFirstServerFaults[] = {
    {"ListAnswers500", R"({"/2.5.0.17/UPDATE.XML": {"status": 500, "body": "oops"}})"},
    {"FilesCutOff", R"({"/VERSION.XML": {}, "/2.5.0.17/UPDATE.XML": {}, "*": {"reset_after": 10}})"},
};

class MirrorTakesOverTest : public MirrorsTest, public ::testing::WithParamInterface<FirstServerFault> {};

TEST_P(MirrorTakesOverTest, TheReleaseIsInstalledFromTheMirror) {
  Publish(8, 4000);
  FaultServer first(release_root_, GetParam().rules);
  // Both servers share one release root, so they differ only in the faults of the first.
  FaultServer mirror(release_root_);
  MakeClient(first.Url("/"));
  ConfigureWithMirrors(first.Url("/"), {mirror.Url("/")});

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const LoggedRun run = LastRun(r);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kDone) << r.out;
  EXPECT_TRUE(HasLineStarting(run.lines, "Сервер " + first.Url("/") + " не помог (")) << r.out;
  // The bracketed reason sits between the two halves of this message, so the second half is
  // searched for in the whole output and not as a line start.
  EXPECT_NE(r.out.find("): продолжаем с зеркала " + mirror.Url("/")), std::string::npos) << r.out;
  ExpectClientIsTheRelease();
}

// The case name becomes the test's suffix, as in ".../ListAnswers500"; GoogleTest requires it to
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FirstServer, MirrorTakesOverTest, ::testing::ValuesIn(kFirstServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MirrorsTest, WhenEveryServerFailsTheRunEndsAsWithOne) {
  Publish(3, 1000);
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  const std::string also_dead = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  MakeClient(dead);
  ConfigureWithMirrors(dead, {also_dead});
  // Taken after the configuration is written, so that this write does not count as a change.
  // Unlike Installation, Snapshot includes the ".~nv" files apart from the folder lock, so the
  // failed run may not leave a partial download either.
  const auto before = Snapshot(client_);

  const ProcessResult r = Update();
  EXPECT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;
  EXPECT_NE(r.err.find(also_dead), std::string::npos) << "the last server's failure is the one shown: " << r.err;
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
}

}  // namespace
}  // namespace norv::test::e2e

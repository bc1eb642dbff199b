// Which arguments ask for the help or the version, and what the help tells.
#include "app/help_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv {
namespace {

TEST(InfoRequest, HelpAndVersionFollowTheSwitchRule) {
  struct RequestCase {
    std::vector<std::string> args;
    InfoRequest request;
  };
  const RequestCase cases[] = {
      {{"-help"}, InfoRequest::kHelp},
      {{"/HELP"}, InfoRequest::kHelp},
      {{"-h"}, InfoRequest::kHelp},
      {{"/H"}, InfoRequest::kHelp},
      {{"/?"}, InfoRequest::kHelp},
      {{"-?"}, InfoRequest::kHelp},
      {{"-version"}, InfoRequest::kVersion},
      {{"/Version"}, InfoRequest::kVersion},
      // Help wins over the version, both over every other switch.
      {{"-version", "-h"}, InfoRequest::kHelp},
      {{"-update", "/?"}, InfoRequest::kHelp},
      {{"-genxml", "-version"}, InfoRequest::kVersion},
      // The forms people type.
      {{"--help"}, InfoRequest::kHelp},
      {{"-v"}, InfoRequest::kVersion},
      {{"/V"}, InfoRequest::kVersion},
      {{"--version"}, InfoRequest::kVersion},
      {{"--version", "--help"}, InfoRequest::kHelp},
      // Not switches by the rule: a window mode run.
      {{"help"}, InfoRequest::kNone},
      {{"/help=1"}, InfoRequest::kNone},
      {{"---help"}, InfoRequest::kNone},
      {{"/??"}, InfoRequest::kNone},
      {{"-"}, InfoRequest::kNone},
      {{}, InfoRequest::kNone},
      // The value after /URL is an argument like any other.
      {{"/URL", "-help"}, InfoRequest::kHelp},
  };
  for (const RequestCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(FindInfoRequest(c.args), c.request);
  }
}

TEST(HelpText, NamesEverySwitchKeyAndVariableAndTheLog) {
  const std::string text = HelpText("1.2.3.4", "/home/u/.local/state/UpdateNorv/UpdateNorv.log");
  EXPECT_EQ(text.rfind("UpdateNorv 1.2.3.4\n", 0), 0u);
  for (const char* word :
       {"-update", "-admin", "-genxml", "-mkver", "-mkrel", "-getver", "-publish", "-prune", "/URL", "-help", "-h", "/?", "-version",
        "updconf.ini", "[update]", "URL=", "MainFile=", "PublicKey=", "[excludes]", "UPDATENORV_CONNECT_TIMEOUT",
        "UPDATENORV_STALL_TIMEOUT", "UPDATENORV_LOW_SPEED_LIMIT", "UPDATENORV_LOW_SPEED_TIME",
        "UPDATENORV_DEADLINE", "UPDATENORV_PARALLEL", "UPDATENORV_FULL_CHECK", "UPDATENORV_SIGNING_KEY",
        "UPDATENORV_NO_GUI_ERRORS", "SSL_CERT_FILE", "SSL_CERT_DIR", "TMPDIR", "TMP", "XDG_STATE_HOME", "HOME",
        "LOCALAPPDATA", "DISPLAY", "http_proxy",
        "Журнал запусков: /home/u/.local/state/UpdateNorv/UpdateNorv.log\n", "UpdateNorv.log.1"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(text.back(), '\n');

  const std::string no_log = HelpText("1.2.3.4", "");
  EXPECT_NE(no_log.find("Журнал запусков не ведётся"), std::string::npos);
  EXPECT_EQ(no_log.find("UpdateNorv.log"), std::string::npos);

  // The message box's shorter form: the same but the variables.
  const std::string boxed = HelpText("1.2.3.4", "/log", /*with_environment=*/false);
  EXPECT_EQ(boxed.find("UPDATENORV_"), std::string::npos);
  EXPECT_NE(boxed.find("-help в командной строке"), std::string::npos);
  EXPECT_EQ(boxed.substr(0, boxed.find("[excludes]")), text.substr(0, text.find("[excludes]")));
  EXPECT_NE(boxed.find("Журнал запусков: /log\n"), std::string::npos);

  EXPECT_EQ(VersionText("1.0.0.0"), "UpdateNorv 1.0.0.0\n");
}

}  // namespace
}  // namespace norv

/*
 * Tests how command line arguments are read: whether a switch is present, which value follows -url
 * or -publish, and which warnings unknown switches bring. The tests are tables of argument lists
 * without the program name, passed straight to the functions, with no state kept between rows.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace {

struct SwitchCase {
  std::vector<std::string> args;
  const char* name;
  bool present;
};

TEST(CmdLineSwitch, MatchesDashOrSlashAndTheWholeNameIgnoringCase) {
  // One sign, "-" or "/", then the entire name: a second dash, a shorter name or an attached value
  // such as ":1" is no match. The position in the list does not matter.
  const SwitchCase cases[] = {
      {{"/GENXML"}, "genxml", true},
      {{"-GenXml"}, "genxml", true},
      {{"/genxml"}, "genxml", true},
      {{"genxml"}, "genxml", false},
      {{"--genxml"}, "genxml", false},
      {{"/genxml:1"}, "genxml", false},
      {{"/genxml=1"}, "genxml", false},
      {{"/gen"}, "genxml", false},
      {{"-"}, "genxml", false},
      {{"/MAX"}, "genxml", false},
      {{"/MAX"}, "update", false},
      {{"/MAX"}, "admin", false},
      {{"x", "y", "-update"}, "update", true},
      {{"-update", "-update"}, "update", true},
      {{"-url"}, "url", true},
      {{"/URL", "http://h/"}, "url", true},
      {{}, "admin", false},
      {{"-ADMIN"}, "admin", true},
      // Letters outside ASCII are compared with the locale's upper-casing too.
      {{"-ключ"}, "КЛЮЧ", true},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(norv::FindCmdLineSwitch(c.args, c.name), c.present) << c.name << " in [" << joined << "]";
  }
}

TEST(CmdLineSwitch, UrlValueIsTheArgumentAfterTheFirstSlashUrl) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
  };
  // The first match decides, whichever sign it has. As the last argument it has no value, and
  // "/URLX" is not taken for "/URL" with something added.
  const Case cases[] = {
      {{"/URL", "http://a/"}, "http://a/"},
      {{"/url", "http://a"}, "http://a"},
      {{"/Url", "http://a", "/URL", "http://b"}, "http://a"},
      {{"-url", "http://a"}, "http://a"},  // either sign, as every switch
      {{"-URL", "http://a", "/url", "http://b"}, "http://a"},
      {{"-update", "/URL"}, ""},   // nothing follows
      {{"/URLX", "http://a"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(norv::UrlSwitchValue(c.args), c.value);
}

TEST(CmdLineSwitch, PublishValueIsTheFolderAfterIt) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
  };
  // A leading slash does not disqualify the value, since "/srv/www/app" is a folder; a known
  // switch such as "-prune" does.
  const Case cases[] = {
      {{"-publish", "/srv/www/app"}, "/srv/www/app"},
      {{"/PUBLISH", "Z:\\www", "-prune"}, "Z:\\www"},
      {{"-prune", "-publish", "/a", "-publish", "/b"}, "/a"},
      {{"-publish"}, ""},             // nothing follows
      {{"-publish", "-prune"}, ""},   // a forgotten folder, not one named "-prune"
      {{"/URL", "-publish"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(norv::PublishSwitchValue(c.args), c.value);
}

TEST(CmdLineSwitch, UnknownSwitchesAreToldWithTheNearestKnownOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  };
  // The argument after /URL or -publish is skipped as a value, even if it looks like a switch. A
  // near miss may lack a letter, have two swapped or one too many; the warning repeats it as typed
  // and suggests the known name with one dash. With nothing close enough, it points to the help
  // instead.
  const Case cases[] = {
      {{"-update", "/URL", "-not-a-switch", "-admin", "--help", "-V"}, {}},  // a value, and known ones
      {{"-updte"}, {"Неизвестный ключ -updte: возможно, имелся в виду -update"}},
      {{"/GENXLM"}, {"Неизвестный ключ /GENXLM: возможно, имелся в виду -genxml"}},
      {{"--mkrell"}, {"Неизвестный ключ --mkrell: возможно, имелся в виду -mkrel"}},
      {{"-frobnicate", "x"}, {"Неизвестный ключ -frobnicate (список ключей: UpdateNorv -help)"}},
      {{"/home/user/file", "plain"}, {}},  // a path and a plain argument are no switches
      {{"-publish", "/srv", "-prune"}, {}},  // the folder is a value, even without a second "/"
      {{"-publish", "-prnue"}, {"Неизвестный ключ -prnue: возможно, имелся в виду -prune"}},
  };
  // The failure message takes the first argument, so a row here needs at least one.
  for (const auto& c : cases) EXPECT_EQ(norv::UnknownSwitchWarnings(c.args), c.warnings) << c.args[0];
}

}  // namespace

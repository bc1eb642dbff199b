#include "common/manifest_names.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace {

TEST(ManifestNames, ServerNamesThatLeaveTheProgramFolderAreRefused) {
  struct Case {
    std::string name;
    bool folder;
    bool safe;
  };
  const Case cases[] = {
      {"a.dll", false, true},
      {"data\\img\\logo.png", false, true},
      {"data\\", true, true},
      {"data\\img\\", true, true},
      {"..\\evil.txt", false, false},
      {"data\\..\\..\\evil.txt", false, false},
      {"data/../../evil.txt", false, false},
      {"..", false, false},
      {"..\\", true, false},
      {"\\etc\\passwd", false, false},
      {"/etc/passwd", false, false},
      {"\\\\server\\share\\x", false, false},
      {"C:\\Windows\\x.dll", false, false},
      {"c:x.dll", false, false},
      {"", false, false},
      {"", true, false},
      {std::string("a\0b", 3), false, false},
      {"data\\\\x", false, false},  // an empty level
      {".\\x", false, false},
      {"data\\", false, false},  // a file name cannot end in a separator
      {"data", true, false},     // a folder name must
      {"..foo", false, true},    // only whole ".." levels are refused
      {"Ёлка\\файл.txt", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(norv::IsSafeWireName(c.name, c.folder), c.safe) << c.name;
}

TEST(ManifestNames, UrlPathsAreEscapedLevelByLevel) {
  EXPECT_EQ(norv::EncodeUrlPath("data\\c.dat"), "data/c.dat");
  EXPECT_EQ(norv::EncodeUrlPath("2.0.0.1"), "2.0.0.1");
  EXPECT_EQ(norv::EncodeUrlPath("my file#1%.txt"), "my%20file%231%25.txt");
  EXPECT_EQ(norv::EncodeUrlPath("a?b"), "a%3Fb");
  EXPECT_EQ(norv::EncodeUrlPath("ж.txt"), "%D0%B6.txt");
  EXPECT_EQ(norv::EncodeUrlPath("A&B(1)+c=d"), "A&B(1)+c=d");
}

TEST(ManifestNames, DiskNamesThatTheManifestCannotCarryAreRecognised) {
  EXPECT_TRUE(norv::NameFitsManifest("data/readme.txt"));
  EXPECT_TRUE(norv::NameFitsManifest("файл & co.txt"));
  EXPECT_TRUE(norv::NameFitsManifest("in ner"));
  const std::string sep(1, norv::platform::PathDelim());
  EXPECT_TRUE(norv::NameFitsManifest("dir " + sep + "file"));  // the blank is not at the value's end
  EXPECT_TRUE(norv::NameFitsManifest("dir" + sep));
  // A reader trims blanks (and controls) from both ends of a value.
  EXPECT_FALSE(norv::NameFitsManifest(" leading blank"));
  EXPECT_FALSE(norv::NameFitsManifest("trailing blank "));
  EXPECT_FALSE(norv::NameFitsManifest(" dir" + sep));
  // Characters XML does not allow, though valid UTF-8.
  EXPECT_FALSE(norv::NameFitsManifest("nonchar\xEF\xBF\xBF"));
  EXPECT_FALSE(norv::NameFitsManifest("nonchar\xEF\xBF\xBE"));
  EXPECT_TRUE(norv::NameFitsManifest("private\xEE\x80\x80 use, astral \xF0\x9F\x98\x80"));
  // On POSIX "\" is an ordinary character that the manifest would read as a separator;
  // on Windows it is the separator itself.
  EXPECT_EQ(norv::NameFitsManifest("back\\slash"), norv::platform::PathDelim() == '\\');
  EXPECT_FALSE(norv::NameFitsManifest("bad\xFFutf8"));
  EXPECT_FALSE(norv::NameFitsManifest("\xD0"));  // cut sequence
  EXPECT_FALSE(norv::NameFitsManifest("line\nbreak"));
}

TEST(ManifestNames, NamesTheClientCannotHoldAreRecognised) {
  const bool windows = norv::platform::PathDelim() == '\\';
  const struct {
    std::string name;
    bool folder;
    bool holds;
  } cases[] = {
      {"data\\readme.txt", false, true},
      {"Данные\\", true, true},
      {"a\\b\\c.dat", false, true},
      {"..\\evil.txt", false, false},             // not safe at all
      {"line\nbreak.txt", false, false},           // the generator leaves it out
      {"odd/slash.txt", false, false},              // listed back as "odd\slash.txt"
      {std::string(256, 'n'), false, false},        // longer than a level may be
      {".~nv1", false, false},                      // a temporary download name of the run
      {"sub\\.~nv12", false, false},
      {".~nv1\\", true, false},
      {".~nvx", false, true},                       // not one of them
      {"CON", false, !windows},                     // a device on Windows
      {"trailing.\\x.txt", false, !windows},      // Windows drops the dot
  };
  for (const auto& c : cases) EXPECT_EQ(norv::ClientCanHoldName(c.name, c.folder), c.holds) << c.name;
}

}  // namespace

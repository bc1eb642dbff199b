/*
 * Checks how IniFile turns the bytes of an INI file into answers to section and key queries. Most
 * tests write a file into a fresh temporary directory, build a reader on its path, and compare
 * lookups with expected strings or key lists. A table drives the parsing rules for encodings,
 * quotes, line ends and repeated names. Separate tests cover key listing, duplicate counting,
 * absent or oversized files, the moment of reading, and large or random input.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace {

using norv::config::IniFile;
using Keys = std::vector<std::string>;

// Passed as the fallback so that a key that is not found differs from one whose value is empty:
// "URL=" must give "", not this text.
constexpr char kDefault[] = "<default>";

// Returns the text as UTF-16 in the chosen byte order, starting with the matching byte-order mark.
// The input must hold complete UTF-8 sequences, because the continuation bytes are read without a
// bounds check.
std::string Utf16(const std::string& ascii_or_utf8, bool big_endian) {
  // Enough for the test texts: decodes UTF-8 of the BMP.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (size_t i = 0; i < ascii_or_utf8.size();) {
    const auto c = static_cast<unsigned char>(ascii_or_utf8[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c, i += 1;
    } else if (c < 0xE0) {
      // The lead byte gives the high five bits and the next byte the low six. For "Т", bytes D0
      // A2, that is 0x10 << 6 | 0x22 = 0x422, stored as 22 04 in little-endian order.
      cp = (c & 0x1F) << 6 | (ascii_or_utf8[i + 1] & 0x3F), i += 2;
    } else {
      cp = (c & 0x0F) << 12 | (ascii_or_utf8[i + 1] & 0x3F) << 6 | (ascii_or_utf8[i + 2] & 0x3F), i += 3;
    }
    const char hi = char(cp >> 8), lo = char(cp & 0xFF);
    // The braces matter: they build a string of two characters, whereas parentheses would select
    // the constructor taking a count and a fill character.
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// One lookup in a case's file; expected is kDefault where the key must not be found.
struct Query {
  const char* section;
  const char* key;
  std::string expected;
};

struct Case {
  const char* name;
  std::string text;
  std::vector<Query> queries;
};

TEST(IniFile, ReadsValuesAsTheProfileFunctionsDo) {
  const std::string conf = "[update]\r\nURL=http://srv/upd\r\nMainFile=Tamrik.exe\r\n";
  // Texts with embedded NULs carry an explicit length (48, 38, 6), since a plain literal would
  // stop at the first NUL; editing such a text means recounting it. Quotes come off only as a
  // matching pair around the whole value, so a lone one stays. A "[other" line opens nothing, and
  // "[more=y" is then an ordinary key named "[more" in the current section. Queries and results
  // are UTF-8 whatever the file's encoding, and names match without regard to case in Cyrillic
  // too.
  const Case cases[] = {
      {"plain", conf,
       {{"update", "URL", "http://srv/upd"}, {"update", "MainFile", "Tamrik.exe"},
        {"update", "Missing", kDefault}, {"other", "URL", kDefault}}},
      {"names in any letter case", "[UPDATE]\nurl=http://x/\n",
       {{"update", "URL", "http://x/"}, {"Update", "Url", "http://x/"}}},
      {"empty value is not the default", "[update]\nURL=\nMainFile=   \n",
       {{"update", "URL", ""}, {"update", "MainFile", ""}}},
      {"blanks around names and values", "  [ update ]  \n \t URL \t=  http://x/ a  \t\n",
       {{"update", "URL", "http://x/ a"}}},
      {"quotes", "[q]\nd=\"a b\"\ns='c d'\nmixed=\"e'\nlone=\"\nempty=\"\"\ninner=a\"b\"\n",
       {{"q", "d", "a b"}, {"q", "s", "c d"}, {"q", "mixed", "\"e'"}, {"q", "lone", "\""},
        {"q", "empty", ""}, {"q", "inner", "a\"b\""}}},
      {"first line of a key wins", "[excludes]\na=.log\na=.tmp\n", {{"excludes", "a", ".log"}}},
      {"equals sign inside the value", "[update]\nURL=http://h/?a=b&c=d\n",
       {{"update", "URL", "http://h/?a=b&c=d"}}},
      {"comments", "[update]\n;URL=commented\n  ; MainFile=x\nURL=real ; not a comment\n",
       {{"update", "URL", "real ; not a comment"}, {"update", "MainFile", kDefault},
        {"update", ";URL", kDefault}}},
      {"lines without equals sign", "[update]\njust words\nURL=x\n", {{"update", "URL", "x"}}},
      {"lines before any section", "URL=early\n[update]\nMainFile=m\n",
       {{"update", "URL", kDefault}, {"update", "MainFile", "m"}}},
      {"text after the closing bracket", "[update] ; note\nURL=x\n", {{"update", "URL", "x"}}},
      {"header without closing bracket opens no section", "[update]\n[other\nURL=x\n[more=y\n",
       {{"update", "URL", "x"}, {"other", "URL", kDefault}, {"update", "[more", "y"}}},
      {"only the first section of a name", "[update]\nURL=first\n[other]\nk=v\n[Update]\nURL=second\nMainFile=m\n",
       {{"update", "URL", "first"}, {"update", "MainFile", kDefault}, {"other", "k", "v"}}},
      {"line ends CR, LF, CRLF, none at the end", "[a]\rx=1\ny=2\r\nz=3",
       {{"a", "x", "1"}, {"a", "y", "2"}, {"a", "z", "3"}}},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF[update]\nMainFile=Тамрик.exe\n",
       {{"update", "MainFile", "Тамрик.exe"}}},
      {"UTF-16 LE", Utf16("[update]\r\nMainFile=Тамрик.exe\r\n[Разделы]\r\nключ=значение\r\n", false),
       {{"update", "MainFile", "Тамрик.exe"}, {"РАЗДЕЛЫ", "КЛЮЧ", "значение"}}},
      {"UTF-16 BE", Utf16("[update]\nURL=http://x/\n", true), {{"update", "URL", "http://x/"}}},
      {"UTF-16 without mark is not guessed", Utf16("[update]\nURL=http://x/\n", false).substr(2),
       {{"update", "URL", kDefault}}},
      {"empty file", "", {{"update", "URL", kDefault}}},
      // A NUL ends the text of its line, as it ends the profile functions' strings.
      {"NUL ends a value", std::string("[update]\nURL=http://host/\0junk\nMainFile=m\0.exe \n", 48),
       {{"update", "URL", "http://host/"}, {"update", "MainFile", "m"}}},
      {"NUL in a key or header", std::string("[upd\0ate]\nURL=x\n[update]\nk\0ey=v\nURL=y\n", 38),
       {{"update", "URL", "y"}, {"update", "k", kDefault}, {"upd", "URL", kDefault}}},
      {"NUL in UTF-16", Utf16("[update]\nURL=http://host/", false) + std::string("\0\0j\0\n\0", 6),
       {{"update", "URL", "http://host/"}}},
  };
  norv::test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "updconf.ini";
    norv::test::WriteFile(path, c.text);
    // Each case overwrites the same path, so it needs a reader of its own, built after its text is
    // written.
    const IniFile ini(path);
    for (const auto& q : c.queries) {
      // All cases share this one check, so the streamed name and query are what identify a failing
      // row.
      EXPECT_EQ(ini.ReadString(q.section, q.key, kDefault), q.expected)
          << c.name << ": [" << q.section << "] " << q.key;
    }
  }
}

TEST(IniFile, ListsKeyNamesInFileOrder) {
  norv::test::TempDir dir;
  const std::string path = dir / "updconf.ini";
  norv::test::WriteFile(path,
                        "[update]\nURL=x\n"
                        "[Excludes]\n"
                        "b=.log\n"
                        "; c=.comment\n"
                        "a=.tmp\n"
                        "no equals sign\n"
                        "b=.bak\n"
                        "empty=\n"
                        "=no key\n"
                        "[next]\n"
                        "n=1\n");
  const IniFile ini(path);
  // Repeats are kept, while the comment, the line without an equals sign and the line with an
  // empty key are left out. The extra parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(ini.ReadSection("excludes"), (Keys{"b", "a", "b", "empty"}));
  EXPECT_EQ(ini.ReadSection("EXCLUDES"), (Keys{"b", "a", "b", "empty"}));
  EXPECT_EQ(ini.ReadSection("update"), Keys{"URL"});
  EXPECT_EQ(ini.ReadSection("missing"), Keys{});
  // How the worker reads its exclusion list: a duplicated key gives its first value twice.
  std::vector<std::string> values;
  for (const auto& key : ini.ReadSection("excludes")) values.push_back(ini.ReadString("excludes", key, ""));
  EXPECT_EQ(values, (Keys{".log", ".tmp", ".log", ""}));
}

// What the reads never see is still counted, so that a writer's mistake can be told.
TEST(IniFile, CountsEveryLineOfAKeyAndTellsWhatARepeatedSectionHides) {
  norv::test::TempDir dir;
  const std::string path = dir / "updconf.ini";
  norv::test::WriteFile(path,
                        "[update]\nURL=first\nurl=second\n"
                        "[other]\nPublicKey=elsewhere\n"
                        "[UPDATE]\nPublicKey=hidden\nURL=third\n");
  const IniFile ini(path);
  EXPECT_EQ(ini.ReadString("update", "URL", ""), "first");
  EXPECT_EQ(ini.ReadString("update", "PublicKey", "none"), "none");
  // Two lines in the first section, matched in any letter case, plus one in the later [UPDATE]
  // make three.
  EXPECT_EQ(ini.CountKey("update", "URL"), 3);
  EXPECT_EQ(ini.CountKey("update", "PublicKey"), 1);
  EXPECT_EQ(ini.CountKey("update", "MainFile"), 0);
  // URL is listed although the first section has it as well: what counts is that the key stands in
  // a repeated section.
  EXPECT_EQ(ini.ShadowedKeys("update"), (Keys{"PublicKey", "URL"}));
  EXPECT_EQ(ini.ShadowedKeys("other"), Keys{});
}

TEST(IniFile, MissingFileGivesDefaults) {
  norv::test::TempDir dir;
  // The second path exists but is a directory. The braced list needs elements of one type, hence
  // std::string() rather than a bare literal.
  for (const std::string& path : {dir / "missing.ini", dir.path(), std::string()}) {
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadString("update", "URL", ""), "") << path;
    EXPECT_EQ(ini.ReadString("update", "MainFile", "Tamrik.exe"), "Tamrik.exe") << path;
    EXPECT_EQ(ini.ReadSection("excludes"), Keys{}) << path;
  }
}

// The file is read only when it is a regular file no larger than the reader's limit;
// anything else reads like a missing file, without waiting or filling memory.
TEST(IniFile, OnlySmallRegularFilesAreRead) {
  norv::test::TempDir dir;
  const std::string small = dir / "small.ini", large = dir / "large.ini";
  const std::string text = "[update]\nURL=x\n";
  norv::test::WriteFile(small, text);
  norv::test::WriteFile(large, text + ";" + std::string(100, 'p') + "\n");
  // The limit is inclusive: this file is exactly 15 bytes and the limit is 15.
  EXPECT_EQ(IniFile(small, text.size()).ReadString("update", "URL", kDefault), "x");
  // The URL line lies within the first 15 bytes of this 117-byte file, so getting the default
  // shows that an oversized file is rejected whole, not cut at the limit.
  EXPECT_EQ(IniFile(large, text.size()).ReadString("update", "URL", kDefault), kDefault);
  EXPECT_EQ(IniFile(large).ReadString("update", "URL", kDefault), "x");
}

TEST(IniFile, ReadsAtTheFirstQueryAndNeverWrites) {
  norv::test::TempDir dir;
  const std::string path = dir / "updconf.ini";
  const IniFile early(path);  // no file yet: opening touches nothing
  norv::test::WriteFile(path, "[update]\nURL=one\n");
  EXPECT_EQ(early.ReadString("update", "URL", kDefault), "one");
  norv::test::WriteFile(path, "[update]\nURL=two\n");
  EXPECT_EQ(IniFile(path).ReadString("update", "URL", kDefault), "two");  // a new reader sees edits
  EXPECT_EQ(norv::test::ReadFile(path), "[update]\nURL=two\n");

  const IniFile never(dir / "absent.ini");
  // Even a query, which is what triggers the read, must not create the file.
  never.ReadString("update", "URL", "");
  EXPECT_FALSE(norv::test::Exists(dir / "absent.ini"));
}

TEST(IniFile, GarbageAndHugeFilesAreReadWithoutHarm) {
  norv::test::TempDir dir;
  const std::string path = dir / "updconf.ini";
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // The same garbage is parsed as unmarked text, as little-endian and as big-endian UTF-16.
  for (const std::string& prefix : {std::string(), std::string("\xFF\xFE"), std::string("\xFE\xFF")}) {
    norv::test::WriteFile(path, prefix + garbage);
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadString("update", "URL", kDefault), kDefault);
    // The keys found in random bytes are not predicted; the call only has to return.
    ini.ReadSection("excludes");
  }
  // A value after a long run of junk is still found; 50 MB in all.
  std::string huge(50u << 20, 'x');
  for (size_t i = 100; i < huge.size(); i += 4096) huge[i] = '\n';
  // The leading newline ends the last run of junk; without it the header would sit in the middle
  // of a line and open no section.
  huge += "\n[update]\nURL=at the end\n";
  norv::test::WriteFile(path, huge);
  // No limit is passed, so the default one must admit these 52,428,825 bytes.
  EXPECT_EQ(IniFile(path).ReadString("update", "URL", kDefault), "at the end");
}

}  // namespace

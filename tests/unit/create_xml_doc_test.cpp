#include "common/funcs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "support/test_support.h"

namespace {

constexpr char kVersionXml[] =
    "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n"
    "\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</ROOT>\r\n";

TEST(CreateXmlDoc, WithoutFileGivesAnEmptyDocument) {
  norv::test::TempDir dir;
  for (const std::string& file_name : {std::string(), dir / "missing.xml", dir.path()}) {
    const auto doc = CreateXmlDoc("", file_name);
    ASSERT_NE(doc, nullptr) << file_name;
    EXPECT_EQ(doc->Root()->Name(), "");
    EXPECT_EQ(doc->Root()->NodeCount(), 0u);
    // The callers name the root before saving; the declaration names no encoding.
    doc->Root()->SetName("ROOT");
    EXPECT_EQ(doc->SaveToString(), "<?xml version=\"1.0\"?>\r\n<ROOT/>\r\n");
  }
  EXPECT_FALSE(norv::test::Exists(dir / "missing.xml"));
}

TEST(CreateXmlDoc, RootNameGivenNamesTheRootAndTheEncoding) {
  const auto doc = CreateXmlDoc("UPDATE");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->SaveToString(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<UPDATE/>\r\n");
}

TEST(CreateXmlDoc, ExistingFileIsLoaded) {
  norv::test::TempDir dir;
  const std::string path = dir / "VERSION.XML";
  norv::test::WriteFile(path, kVersionXml);
  const auto doc = CreateXmlDoc("", path);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Root()->Name(), "ROOT");
  EXPECT_EQ(doc->Root()->NodeByName("CURRENT_VERSION")->Value(), "2.5.0.17");
  EXPECT_EQ(doc->SaveToString(), kVersionXml);
}

TEST(CreateXmlDoc, LinkToFileIsFollowed) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "real.xml", kVersionXml);
  std::error_code ec;
  std::filesystem::create_symlink(dir / "real.xml", dir / "link.xml", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const auto doc = CreateXmlDoc("", dir / "link.xml");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Root()->NodeByName("UPDATE_EXE_VERSION")->Value(), "1.0.0.0");
}

TEST(CreateXmlDoc, FileThatIsNoDocumentGivesNone) {
  norv::test::TempDir dir;
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.xml", ""},
      {"garbage.xml", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"truncated.xml", std::string(kVersionXml).substr(0, 60)},
      {"html.xml", "<html><body>404 Not Found</body>"},
  };
  for (const Case& c : cases) {
    norv::test::WriteFile(dir / c.name, c.bytes);
    EXPECT_EQ(CreateXmlDoc("", dir / c.name), nullptr) << c.name;
  }
}

TEST(CreateXmlDoc, FileThatCannotBeReadGivesNone) {
  norv::test::TempDir dir;
  std::string path = dir / "locked.xml";
  norv::test::WriteFile(path, kVersionXml);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (std::ifstream(path).is_open()) {
    // Permissions do not stop this user (root): a file whose reading fails for everybody.
    path = "/proc/self/mem";
    if (!norv::platform::FileExists(path)) GTEST_SKIP() << "no unreadable file available";
  }
  EXPECT_EQ(CreateXmlDoc("", path), nullptr);
}

}  // namespace

/*
 * Checks the XML tree and the streaming writer by exact bytes and by round trips. A sample
 * manifest built through node calls is paired with a literal of its expected bytes, and that pair
 * serves the tree writer, the file save, the stream load and the streaming writer. Many tests
 * build a tree, save it and load the result into a second document, so writer and reader are held
 * to each other. The streaming tests replay a finished tree and compare with the tree writer's
 * output, so a layout change has to be made in both writers and in the literal.
 */
#include "xml/xml_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "platform/error.h"
#include "support/test_support.h"

namespace norv::xml {
namespace {

using std::chrono::system_clock;

system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // sys_days counts from the 1970 epoch in UTC, so the machine's time zone never enters the
  // expected texts.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The order NAME, MD5, SIZE is part of the byte-exact layout. The size goes through WriteInteger
// with default 0, and a size equal to the default is still written, so an empty file gives
// <SIZE>0</SIZE>.
void AddFile(XmlNode* filelist, const std::string& name, const std::string& md5, int64_t size) {
  XmlNode* file = filelist->NodeNew("FILE");
  file->NodeNew("NAME")->SetValue(name);
  file->NodeNew("MD5")->SetValue(md5);
  file->WriteInteger("SIZE", size, 0);
}

// The manifest as the generator builds it: root named by the caller, header, files, folders.
XmlDocument ExampleManifest() {
  XmlDocument doc;
  XmlNode* root = doc.Root();
  root->SetName("UPDATE");
  XmlNode* zglv = root->NodeNew("ZGLV");
  zglv->NodeNew("UPD_EXE_VERSION")->SetValue("1.0.0.0");
  zglv->WriteInteger("NUM_FILES", 4, 0);
  zglv->NodeNew("DATE_GEN")->SetValueAsDateTime(Utc(2024, 3, 12, 9, 5, 7));
  XmlNode* filelist = root->NodeNew("FILELIST");
  AddFile(filelist, "data\\readme.txt", "0123456789ABCDEF0123456789ABCDEF", 1200);
  AddFile(filelist, "Tamrik.exe", "FEDCBA9876543210FEDCBA9876543210", 65536);
  AddFile(filelist, "UpdateNorv.exe", "00000000000000000000000000000000", 0);
  root->NodeNew("DIRS")->NodeNew("DIR")->SetValue("data\\");
  return doc;
}

// One tab per level, CR LF after every line, and an element with text but no children on a single
// line. A doubled backslash in this literal is one byte in the output. Any edit to
// ExampleManifest() has to be mirrored here.
constexpr char kExampleManifestBytes[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<UPDATE>\r\n"
    "\t<ZGLV>\r\n"
    "\t\t<UPD_EXE_VERSION>1.0.0.0</UPD_EXE_VERSION>\r\n"
    "\t\t<NUM_FILES>4</NUM_FILES>\r\n"
    "\t\t<DATE_GEN>2024-03-12T09:05:07Z</DATE_GEN>\r\n"
    "\t</ZGLV>\r\n"
    "\t<FILELIST>\r\n"
    "\t\t<FILE>\r\n"
    "\t\t\t<NAME>data\\readme.txt</NAME>\r\n"
    "\t\t\t<MD5>0123456789ABCDEF0123456789ABCDEF</MD5>\r\n"
    "\t\t\t<SIZE>1200</SIZE>\r\n"
    "\t\t</FILE>\r\n"
    "\t\t<FILE>\r\n"
    "\t\t\t<NAME>Tamrik.exe</NAME>\r\n"
    "\t\t\t<MD5>FEDCBA9876543210FEDCBA9876543210</MD5>\r\n"
    "\t\t\t<SIZE>65536</SIZE>\r\n"
    "\t\t</FILE>\r\n"
    "\t\t<FILE>\r\n"
    "\t\t\t<NAME>UpdateNorv.exe</NAME>\r\n"
    "\t\t\t<MD5>00000000000000000000000000000000</MD5>\r\n"
    "\t\t\t<SIZE>0</SIZE>\r\n"
    "\t\t</FILE>\r\n"
    "\t</FILELIST>\r\n"
    "\t<DIRS>\r\n"
    "\t\t<DIR>data\\</DIR>\r\n"
    "\t</DIRS>\r\n"
    "</UPDATE>\r\n";

TEST(XmlWriter, ManifestLayoutIsByteExact) {
  EXPECT_EQ(ExampleManifest().SaveToString(), kExampleManifestBytes);
}

TEST(XmlWriter, VersionDescriptorLayoutIsByteExact) {
  XmlDocument doc;
  doc.Root()->SetName("ROOT");
  doc.Root()->NodeNew("UPDATE_EXE_VERSION")->SetValue("1.0.0.0");
  doc.Root()->NodeNew("CURRENT_VERSION")->SetValue("2.5.0.17");
  EXPECT_EQ(doc.SaveToString(),
            "<?xml version=\"1.0\"?>\r\n"
            "<ROOT>\r\n"
            "\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n"
            "\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n"
            "</ROOT>\r\n");
}

TEST(XmlWriter, EmptyElementsTakeTheOneLineForm) {
  // An updater without version and a folder without files or subfolders.
  XmlDocument doc;
  XmlNode* root = doc.Root();
  root->SetName("UPDATE");
  XmlNode* version = root->NodeNew("ZGLV")->NodeNew("UPD_EXE_VERSION");
  version->SetValue("1.0.0.0");
  version->SetValue("");  // clearing the text goes back to the empty form
  root->NodeNew("FILELIST");
  root->NodeNew("DIRS");
  const std::string bytes = doc.SaveToString();
  EXPECT_EQ(bytes,
            "<?xml version=\"1.0\"?>\r\n"
            "<UPDATE>\r\n"
            "\t<ZGLV>\r\n"
            "\t\t<UPD_EXE_VERSION/>\r\n"
            "\t</ZGLV>\r\n"
            "\t<FILELIST/>\r\n"
            "\t<DIRS/>\r\n"
            "</UPDATE>\r\n");

  // The short form must read back as a node that exists with an empty value. A null from
  // NodeByName would be dereferenced here and crash the test instead of failing it.
  XmlDocument back;
  ASSERT_TRUE(back.LoadFromString(bytes));
  EXPECT_EQ(back.Root()->NodeByName("ZGLV")->NodeByName("UPD_EXE_VERSION")->Value(), "");
  EXPECT_EQ(back.Root()->NodeByName("FILELIST")->NodeCount(), 0u);
}

TEST(XmlWriter, NamedRootDeclaresUtf8) {
  // Naming the root in the constructor selects the declaration with an encoding. A
  // default-constructed document whose root is named later through SetName is written without one,
  // as the layout tests above expect.
  XmlDocument doc("ROOT");
  EXPECT_EQ(doc.SaveToString(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ROOT/>\r\n");
}

TEST(XmlWriter, DocumentStartsWithDeclarationAndEndsWithCrLf) {
  for (const std::string& bytes :
       {ExampleManifest().SaveToString(), XmlDocument("ROOT").SaveToString()}) {
    // Five bytes for the start plus two for the end. On a shorter string size() - 2 could wrap
    // around and substr would throw, so this check has to stop the test first.
    ASSERT_GE(bytes.size(), 7u);
    EXPECT_EQ(bytes.substr(0, 5), "\x3C\x3F\x78\x6D\x6C");  // "<?xml", no byte-order mark
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\x0D\x0A");
  }
}

TEST(XmlWriter, EscapesTheFiveCharactersAndReadsThemBack) {
  const std::string name = "Tom & Jerry <1> \"best\" 'of'.txt";
  XmlDocument doc;
  doc.Root()->SetName("UPDATE");
  doc.Root()->NodeNew("NAME")->SetValue(name);
  const std::string bytes = doc.SaveToString();
  // Both kinds of quote are escaped in element text too, although XML would allow them there
  // unescaped.
  EXPECT_NE(bytes.find("<NAME>Tom &amp; Jerry &lt;1&gt; &quot;best&quot; &apos;of&apos;.txt</NAME>"),
            std::string::npos)
      << bytes;

  XmlDocument back;
  ASSERT_TRUE(back.LoadFromString(bytes));
  EXPECT_EQ(back.Root()->NodeByName("NAME")->Value(), name);
}

TEST(XmlWriter, NonAsciiAndBackslashWrittenAsRawUtf8) {
  const std::string name = "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";
  XmlDocument doc;
  doc.Root()->SetName("FILE");
  doc.Root()->NodeNew("NAME")->SetValue(name);
  const std::string bytes = doc.SaveToString();
  EXPECT_NE(bytes.find("<NAME>" + name + "</NAME>"), std::string::npos);
  // No numeric character references: the Cyrillic bytes stand in the output just as they were set.
  EXPECT_EQ(bytes.find("&#"), std::string::npos);

  XmlDocument back;
  ASSERT_TRUE(back.LoadFromString(bytes));
  EXPECT_EQ(back.Root()->NodeByName("NAME")->Value(), name);
}

TEST(XmlWriter, WriteIntegerWritesDefaultsAndReusesTheFirstChild) {
  XmlNode file("FILE");
  // The value equals the default, yet the child is still created and holds "0".
  file.WriteInteger("SIZE", 0, 0);
  ASSERT_EQ(file.NodeCount(), 1u);
  EXPECT_EQ(file.Nodes(0)->RawValue(), "0");

  file.WriteInteger("size", -1, 0);  // found by name regardless of case, not appended
  ASSERT_EQ(file.NodeCount(), 1u);
  // The child keeps the spelling it was created with; the lower-case lookup changes only its
  // value.
  EXPECT_EQ(file.Nodes(0)->Name(), "SIZE");
  EXPECT_EQ(file.Nodes(0)->RawValue(), "-1");

  // 2 to the power 40 does not fit in 32 bits, so the writer has to carry the full int64_t.
  // GetValueAsInteger accepts only the int32_t range, so writing covers more than that getter can
  // read back.
  file.WriteInteger("NUM", int64_t{1} << 40);
  ASSERT_EQ(file.NodeCount(), 2u);
  EXPECT_EQ(file.Nodes(1)->RawValue(), "1099511627776");
}

TEST(XmlWriter, DateTimeIsUtcToTheSecond) {
  struct Case {
    system_clock::time_point moment;
    const char* text;
  };
  using std::chrono::milliseconds;
  // Fractions are cut off, not rounded: 7.999 seconds stays 07. The 1969 row is second -1 of the
  // epoch: the day must be rounded down to -1, leaving 86399 seconds, or 23:59:59, whereas
  // division toward zero would land on 1970-01-01. The year 2100 is not a leap year, so a missed
  // century rule would shift its last day.
  const Case cases[] = {
      {Utc(2024, 3, 12, 9, 5, 7), "2024-03-12T09:05:07Z"},
      {Utc(2024, 3, 12, 9, 5, 7) + milliseconds(999), "2024-03-12T09:05:07Z"},
      {Utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {Utc(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
      {Utc(2100, 12, 31, 0, 0, 0), "2100-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    XmlNode node("DATE_GEN");
    node.SetValueAsDateTime(c.moment);
    EXPECT_EQ(node.RawValue(), c.text);
  }
}

TEST(XmlWriter, TextBesideChildrenSurvivesARoundTrip) {
  XmlDocument doc;
  doc.Root()->SetName("A");
  doc.Root()->SetValue("note");
  doc.Root()->NodeNew("B")->SetValue("x");
  XmlDocument back;
  ASSERT_TRUE(back.LoadFromString(doc.SaveToString()));
  // Value() trims blanks and control characters at both ends, so this compares the text itself and
  // not any whitespace around it.
  EXPECT_EQ(back.Root()->Value(), "note");
  ASSERT_EQ(back.Root()->NodeCount(), 1u);
  EXPECT_EQ(back.Root()->Nodes(0)->Value(), "x");
}

TEST(XmlWriter, LargeManifestRoundTrips) {
  XmlDocument doc;
  doc.Root()->SetName("UPDATE");
  XmlNode* filelist = doc.Root()->NodeNew("FILELIST");
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    AddFile(filelist, "data\\file" + std::to_string(i) + ".bin", "0123456789ABCDEF0123456789ABCDEF", i);
  }
  XmlDocument back;
  ASSERT_TRUE(back.LoadFromString(doc.SaveToString()));
  const XmlNode* files = back.Root()->NodeByName("FILELIST");
  ASSERT_EQ(files->NodeCount(), static_cast<size_t>(kFiles));
  // The last node carries i = 99999 in both its name and its size, so a lost or reordered entry
  // shows up here.
  const XmlNode* last = files->Nodes(kFiles - 1);
  EXPECT_EQ(last->NodeByName("NAME")->Value(), "data\\file99999.bin");
  EXPECT_EQ(last->NodeByName("SIZE")->GetValueAsInteger(), 99999);
}

TEST(XmlWriter, DeepTreeLayout) {
  // Indentation grows with depth, so the written depth stays moderate.
  constexpr size_t kDepth = 5000;
  XmlDocument doc;
  doc.Root()->SetName("A");
  XmlNode* node = doc.Root();
  // Starts at 1 because the root is already the first level. The deepest of the 5000 nodes is
  // therefore indented by 4999 tabs and its parent's closing tag by 4998. Every level but the last
  // writes its indentation twice, which comes to about 25 million tabs, so output grows with the
  // square of kDepth.
  for (size_t i = 1; i < kDepth; ++i) node = node->NodeNew("A");
  node->SetValue("leaf");
  const std::string bytes = doc.SaveToString();
  const std::string leaf_line = std::string(kDepth - 1, '\t') + "<A>leaf</A>\r\n";
  const std::string next_line = std::string(kDepth - 2, '\t') + "</A>\r\n";
  EXPECT_NE(bytes.find(leaf_line + next_line), std::string::npos);
  const std::string tail = "\t</A>\r\n</A>\r\n";
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

TEST(XmlNodeTree, MillionLevelsAreFreedWithoutRecursion) {
  auto root = std::make_unique<XmlNode>("A");
  XmlNode* node = root.get();
  // Each new node belongs to the one before it, so releasing the root has to free the whole chain.
  for (int i = 0; i < 1000000; ++i) node = node->NodeNew("A");
  root.reset();  // a recursive destructor would exhaust the stack here
  // Reaching this line is the result; a failure would show as a crash of the test program, not as
  // a failed expectation.
  SUCCEED();
}

TEST(XmlWriter, SaveToFileWritesTheSameBytesAndReplaces) {
  test::TempDir dir;
  const std::string path = dir / "UPDATE.XML";
  // The old file is far longer than the manifest, so a save that overwrote without truncating
  // would leave trailing x characters and fail the comparison.
  test::WriteFile(path, std::string(100000, 'x'));
  const XmlDocument doc = ExampleManifest();
  doc.SaveToFile(path);
  EXPECT_EQ(test::ReadFile(path), kExampleManifestBytes);
}

TEST(XmlWriter, SaveToFileInMissingFolderThrows) {
  test::TempDir dir;
  const XmlDocument doc = ExampleManifest();
  EXPECT_THROW(doc.SaveToFile(dir / "no-such-folder/UPDATE.XML"), platform::SystemError);
  // The failed save must not create the missing folder as a side effect.
  EXPECT_FALSE(test::Exists(dir / "no-such-folder"));
}

TEST(XmlReader, NodeByNameIgnoresCaseAndTakesTheFirstDirectChild) {
  XmlNode root("update");
  XmlNode* first = root.NodeNew("filelist");
  // Matches the same lookup as the node above once case is ignored, so only the order of insertion
  // decides which is returned.
  root.NodeNew("FILELIST");
  XmlNode* dirs = root.NodeNew("Dirs");
  dirs->NodeNew("NESTED");
  EXPECT_EQ(root.NodeByName("FILELIST"), first);
  EXPECT_EQ(root.NodeByName("dIrS"), dirs);
  EXPECT_EQ(root.NodeByName("FILE"), nullptr);     // no prefix match
  EXPECT_EQ(root.NodeByName("NESTED"), nullptr);   // grandchildren are not searched
  EXPECT_EQ(root.NodeByName(""), nullptr);
}

TEST(XmlReader, ValueTrimsControlCharactersAndBlanks) {
  struct Case {
    std::string raw;
    std::string value;
  };
  // Blanks inside the text stay; only the ends are trimmed. The row with zero bytes passes its
  // length explicitly, since a string built from a plain literal would stop at the first zero.
  // Where char is signed, bytes above 127 are negative, so a plain signed comparison with the
  // space would wrongly trim the Cyrillic row.
  const Case cases[] = {
      {" readme.txt", "readme.txt"},
      {"\t\r\n data\\a b.txt \x01\x1f", "data\\a b.txt"},
      {std::string("\0x\0", 3), "x"},
      {"   ", ""},
      {"", ""},
      {"\xD0\xB4 \xD0\xB0", "\xD0\xB4 \xD0\xB0"},  // bytes above 127 are never trimmed
  };
  for (const Case& c : cases) {
    XmlNode node("NAME");
    node.SetValue(c.raw);
    EXPECT_EQ(node.Value(), c.value);
    EXPECT_EQ(node.RawValue(), c.raw);
  }
}

TEST(XmlReader, GetValueAsInteger) {
  struct Case {
    const char* text;
    bool valid;
    int32_t value;
  };
  // The whole trimmed text must be a decimal number with at most one sign. The limits are tested
  // on both sides: 2147483647 is accepted and 2147483648 is refused rather than wrapped. In the
  // invalid rows the third column is only a filler and is not compared.
  const Case cases[] = {
      {"1200", true, 1200},
      {"0", true, 0},
      {"-1", true, -1},
      {"+7", true, 7},
      {"  42\r\n", true, 42},  // Value() is trimmed first
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"12a", false, 0},
      {"1 2", false, 0},
      {"1.5", false, 0},
      {"$1F", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    XmlNode node("SIZE");
    node.SetValue(c.text);
    if (c.valid) {
      EXPECT_EQ(node.GetValueAsInteger(), c.value) << c.text;
    } else {
      EXPECT_THROW(node.GetValueAsInteger(), ConversionError) << c.text;
    }
  }
}

TEST(XmlReader, FailedLoadLeavesTheContentUnchanged) {
  XmlDocument doc = ExampleManifest();
  // One document goes through all the failing loads below, and each must return false without
  // throwing. The single comparison at the end then covers them all: unclosed elements, empty
  // input, a missing file, a folder and bytes that are not XML.
  const std::string before = doc.SaveToString();
  EXPECT_FALSE(doc.LoadFromString("<UPDATE><FILELIST>"));
  EXPECT_FALSE(doc.LoadFromString(""));
  test::TempDir dir;
  EXPECT_FALSE(doc.LoadFromFile(dir / "missing.xml"));
  EXPECT_FALSE(doc.LoadFromFile(dir.path()));  // a folder
  std::istringstream garbage("\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(doc.LoadFromStream(garbage));
  EXPECT_EQ(doc.SaveToString(), before);
}

TEST(XmlReader, LoadFromFileAndStream) {
  test::TempDir dir;
  const std::string path = dir / "VERSION.XML";
  test::WriteFile(path, "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</ROOT>\r\n");

  XmlDocument from_file;
  ASSERT_TRUE(from_file.LoadFromFile(path));
  EXPECT_EQ(from_file.Root()->Name(), "ROOT");
  EXPECT_EQ(from_file.Root()->NodeByName("current_version")->Value(), "2.5.0.17");
  // Loading keeps the document's own declaration.
  EXPECT_EQ(from_file.SaveToString().substr(0, 23), "<?xml version=\"1.0\"?>\r\n");

  std::istringstream in(kExampleManifestBytes);
  XmlDocument from_stream;
  ASSERT_TRUE(from_stream.LoadFromStream(in));
  // Loading and saving again gives identical bytes, so the indentation read from the input must
  // not be added to the indentation written.
  EXPECT_EQ(from_stream.SaveToString(), kExampleManifestBytes);
}

}  // namespace
}  // namespace norv::xml

namespace norv::xml {
namespace {

// Streams `node` and its descendants through the writer in document order.
void Stream(XmlWriter& out, const XmlNode& node) {
  // The raw value is passed on so that nothing is trimmed before writing. Text goes out with the
  // opening tag, before any children, and each Open is matched by one Close after the last child.
  // The recursion is as deep as the tree, so this helper suits shallow trees only.
  out.Open(node.Name(), node.RawValue());
  for (size_t i = 0; i < node.NodeCount(); ++i) Stream(out, *node.Nodes(i));
  out.Close();
}

TEST(XmlStreamWriter, WritesTheBytesOfTheTreeWriter) {
  struct Case {
    const char* what;
    // Fills the root of a fresh document; the same tree then feeds both writers.
    std::function<void(XmlNode*)> build;
  };
  const Case cases[] = {
      {"empty elements at every level", [](XmlNode* root) {
         root->SetName("UPDATE");
         root->NodeNew("ZGLV")->NodeNew("UPD_EXE_VERSION");
         root->NodeNew("FILELIST");
         root->NodeNew("DIRS");
       }},
      {"an empty root", [](XmlNode* root) { root->SetName("ROOT"); }},
      {"text beside children, escapes", [](XmlNode* root) {
         root->SetName("A");
         root->SetValue("a & <b>");
         root->NodeNew("B")->SetValue("\"x\" 'y' \\ ё");
         root->NodeNew("C")->NodeNew("D");
       }},
  };
  {
    const XmlDocument doc = ExampleManifest();
    test::TempDir dir;
    XmlWriter out(dir / "streamed.xml");
    Stream(out, *doc.Root());
    out.Finish();
    // The writer is still in scope here, so Finish() itself must have put every byte into the
    // file, without waiting for the destructor.
    EXPECT_EQ(test::ReadFile(dir / "streamed.xml"), kExampleManifestBytes);
  }
  for (const Case& c : cases) {
    XmlDocument doc;
    c.build(doc.Root());
    test::TempDir dir;
    {
      XmlWriter out(dir / "streamed.xml");
      Stream(out, *doc.Root());
      out.Finish();
    }
    EXPECT_EQ(test::ReadFile(dir / "streamed.xml"), doc.SaveToString()) << c.what;
  }
}

TEST(XmlStreamWriter, FinishRefusesAnUnclosedDocument) {
  test::TempDir dir;
  XmlWriter out(dir / "x.xml");
  out.Open("UPDATE");
  out.Leaf("A", "1");
  // Leaf writes a complete element and leaves nothing open, so UPDATE alone is what makes Finish
  // throw.
  EXPECT_THROW(out.Finish(), std::logic_error);
  // A path that cannot be created is reported by the constructor, before anything is written.
  EXPECT_THROW(XmlWriter(dir / "no-such-folder/x.xml"), platform::SystemError);
}

TEST(XmlStreamWriter, LargeDocumentIsWrittenInPieces) {
  // More than one write chunk: the pieces join to the tree writer's bytes.
  XmlDocument doc;
  doc.Root()->SetName("UPDATE");
  XmlNode* filelist = doc.Root()->NodeNew("FILELIST");
  // An entry with a five-digit number takes 128 bytes, so the whole file is about 2.5 MB. Names
  // and sizes differ from entry to entry, so bytes lost, repeated or swapped where two pieces meet
  // would break the comparison.
  for (int i = 0; i < 20000; ++i)
    AddFile(filelist, "data\\file" + std::to_string(i) + ".bin", "0123456789ABCDEF0123456789ABCDEF", i);
  test::TempDir dir;
  XmlWriter out(dir / "big.xml");
  Stream(out, *doc.Root());
  out.Finish();
  EXPECT_EQ(test::ReadFile(dir / "big.xml"), doc.SaveToString());
}

}  // namespace
}  // namespace norv::xml

/*
 * Feeds byte strings to ParseXml and checks either the tree that comes back or that none does. The
 * accepting tests read names, child counts and text through XmlNode; the refusing ones expect a
 * null pointer, since a bad document gives no partial tree. Most tests run a table of named cases
 * in a loop, and the case name is printed on failure. The remaining ones cover the nesting limit
 * and an input of about 200 MB, both generated in code.
 */
#include "xml/xml_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::xml {
namespace {

// The length goes along with the pointer, so a NUL byte inside the string reaches the parser as
// data and doesn't end the input.
std::unique_ptr<XmlNode> Parse(const std::string& bytes) { return ParseXml(bytes.data(), bytes.size()); }

// Builds depth elements inside one another with inner in the deepest. Each level costs 7 bytes, 3
// for the start tag and 4 for the end tag: Nested(2, "x") is "<a><a>x</a></a>", 2 * 7 + 1 = 15
// bytes.
std::string Nested(size_t depth, const std::string& inner = "") {
  std::string bytes;
  bytes.reserve(depth * 7 + inner.size());
  for (size_t i = 0; i < depth; ++i) bytes += "<a>";
  bytes += inner;
  for (size_t i = 0; i < depth; ++i) bytes += "</a>";
  return bytes;
}

// Tag names are in lower case on purpose, as the test looks them up in capitals, and the name has
// a leading blank that tells RawValue() from Value().
constexpr char kLowerCaseManifest[] = R"(<?xml version="1.0"?>
<update>
  <filelist>
    <file><name> readme.txt</name><md5>ABC</md5><size>12</size></file>
  </filelist>
  <dirs><dir>data\</dir></dirs>
</update>
)";

TEST(XmlParse, LayoutWhitespaceMakesNoNodes) {
  const auto root = Parse(kLowerCaseManifest);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name(), "update");
  ASSERT_EQ(root->NodeCount(), 2u);
  // The line breaks and indents around the two children must not turn up as text of the parent.
  EXPECT_EQ(root->RawValue(), "");
  // The lookup ignores case, while Name() above still returns the spelling of the document.
  XmlNode* filelist = root->NodeByName("FILELIST");
  ASSERT_NE(filelist, nullptr);
  ASSERT_EQ(filelist->NodeCount(), 1u);
  XmlNode* file = filelist->Nodes(0);
  EXPECT_EQ(file->NodeByName("NAME")->RawValue(), " readme.txt");
  EXPECT_EQ(file->NodeByName("NAME")->Value(), "readme.txt");
  EXPECT_EQ(file->NodeByName("MD5")->Value(), "ABC");
  EXPECT_EQ(file->NodeByName("SIZE")->GetValueAsInteger(), 12);
  EXPECT_EQ(root->NodeByName("DIRS")->Nodes(0)->Value(), "data\\");
}

TEST(XmlParse, TextIsDecodedAndConcatenated) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string raw_value;
  };
  // Some expected values are split into two literals because a hex escape takes every hex digit
  // that follows: in "\x8B" "A" the A would otherwise become part of the escape. The bytes are
  // UTF-8, so &#1092;, which is U+0444, must come out as D1 84.
  const Case cases[] = {
      {"five escapes", "<N>&amp;&lt;&gt;&quot;&apos;</N>", "&<>\"'"},
      {"character references", "<N>&#1092;&#x44B;&#65;</N>", "\xD1\x84\xD1\x8B" "A"},
      {"raw UTF-8", "<N>\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB</N>", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB"},
      {"CDATA joins the text", "<N>a<![CDATA[<b>&amp;]]>c</N>", "a<b>&amp;c"},
      {"CDATA first", "<N><![CDATA[x]]>y</N>", "xy"},
      {"comments and PIs are skipped", "<N>a<!-- x -->b<?pi y?>c</N>", "abc"},
      {"attributes are ignored", "<N attr=\"1\" other='2'>v</N>", "v"},
      {"blanks kept untrimmed", "<N>  v \t</N>", "  v \t"},
      {"empty element", "<N></N>", ""},
      {"self-closed element", "<N/>", ""},
      {"comments and PIs around the root", "<!-- c --><?pi x?>\r\n<N>v</N>\r\n<!-- d -->", "v"},
      {"byte-order mark accepted", "\xEF\xBB\xBF<N>v</N>", "v"},
      {"declaration with another encoding is still UTF-8",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><N>\xD1\x84</N>", "\xD1\x84"},
  };
  for (const Case& c : cases) {
    const auto root = Parse(c.bytes);
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_EQ(root->Name(), "N") << c.name;
    // Text, CDATA, comments and processing instructions add no child nodes; only elements count.
    EXPECT_EQ(root->NodeCount(), 0u) << c.name;
    EXPECT_EQ(root->RawValue(), c.raw_value) << c.name;
  }
}

TEST(XmlParse, ElementWithTextAndChildrenKeepsBoth) {
  const auto root = Parse("<A>before<B>x</B>after<!-- c --><C/></A>");
  ASSERT_NE(root, nullptr);
  // The text on both sides of a child is joined with nothing between, so the position of B within
  // the text can't be recovered from the tree.
  EXPECT_EQ(root->RawValue(), "beforeafter");
  ASSERT_EQ(root->NodeCount(), 2u);
  EXPECT_EQ(root->Nodes(0)->Name(), "B");
  EXPECT_EQ(root->Nodes(0)->Value(), "x");
  EXPECT_EQ(root->Nodes(1)->Name(), "C");
}

TEST(XmlParse, DepthLimitIsInclusive) {
  const auto at_limit = Parse(Nested(kMaxDepth, "deepest"));
  ASSERT_NE(at_limit, nullptr);
  const XmlNode* node = at_limit.get();
  // Starts at 1 because the root is already the first level. With a limit of 3, two steps down
  // would reach the deepest element, the one that holds the text.
  for (size_t i = 1; i < kMaxDepth; ++i) {
    ASSERT_EQ(node->NodeCount(), 1u);
    node = node->Nodes(0);
  }
  EXPECT_EQ(node->Value(), "deepest");
  // One level more refuses the whole document; the tree isn't cut at the limit.
  EXPECT_EQ(Parse(Nested(kMaxDepth + 1)), nullptr);
}

// Documents that must never give a tree.
constexpr char kBillionLaughs[] = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<ROOT><CURRENT_VERSION>&lol9;</CURRENT_VERSION></ROOT>
)";

// The entity names a local file. A parser that resolved it would put the contents of that file
// into CURRENT_VERSION, so the expected result is no tree at all.
constexpr char kExternalEntity[] = R"(<?xml version="1.0"?>
<!DOCTYPE ROOT [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>
<ROOT><CURRENT_VERSION>&xxe;</CURRENT_VERSION></ROOT>
)";

// The root element is well formed and uses no entity, which leaves the DOCTYPE line as the sole
// ground for refusal.
constexpr char kExternalDtd[] = R"(<?xml version="1.0"?>
<!DOCTYPE ROOT SYSTEM "http://127.0.0.1:1/evil.dtd">
<ROOT/>
)";

TEST(XmlParse, MalformedDocumentsGiveNoTree) {
  // Opens 100000 sections and closes none, 13 + 3 * 100000 bytes in all. A parser that recursed
  // for each "<![" could exhaust the stack here.
  std::string nested_doctype = "<!DOCTYPE a [";
  for (int i = 0; i < 100000; ++i) nested_doctype += "<![";
  const struct Case {
    const char* name;
    // A std::string built with an explicit length keeps its NUL bytes. The 16 in "NUL inside the
    // root" counts the zero; without it the literal would end after "<ROOT>a".
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"blanks only", " \r\n\t"},
      {"declaration only", "<?xml version=\"1.0\"?>\r\n"},
      {"truncated in text", "<?xml version=\"1.0\"?>\r\n<UPDATE>\r\n\t<FILELIST>\r\n\t\t<FILE><NAME>da"},
      {"truncated in tag", "<UPDATE><FILELIST"},
      {"unclosed tag", "<UPDATE><DIRS></DIRS>"},
      {"mismatched tags", "<UPDATE></UPDATES>"},
      {"two roots", "<ROOT/><ROOT/>"},
      {"text before the root", "junk<ROOT/>"},
      {"text after the root", "<ROOT/>junk"},
      {"CDATA outside the root", "<ROOT/><![CDATA[x]]>"},
      {"declaration after the root", "<ROOT/><?xml version=\"1.0\"?>"},
      {"bare less-than in text", "<ROOT>a < b</ROOT>"},
      {"garbage bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe<\x01", 21)},
      {"NUL inside the root", std::string("<ROOT>a\0b</ROOT>", 16)},
      {"billion laughs", kBillionLaughs},
      {"external entity", kExternalEntity},
      {"external DTD", kExternalDtd},
      {"plain DOCTYPE", "<!DOCTYPE ROOT><ROOT/>"},
      {"deeply nested DOCTYPE", nested_doctype},
      {"100000-deep nesting", Nested(100000)},
      // Names, references and tags that the system's reader on Windows may let through.
      {"bare ampersand", "<ROOT>a & b</ROOT>"},
      {"ampersand at the end of the text", "<ROOT>a&</ROOT>"},
      {"undeclared entity", "<ROOT>&nbsp;</ROOT>"},
      {"entity without semicolon", "<ROOT>&amp</ROOT>"},
      {"entity name in capitals", "<ROOT>&AMP;</ROOT>"},
      {"empty character reference", "<ROOT>&#;</ROOT>"},
      {"empty hexadecimal reference", "<ROOT>&#x;</ROOT>"},
      {"capital X in a reference", "<ROOT>&#X41;</ROOT>"},
      {"letter in a decimal reference", "<ROOT>&#6a;</ROOT>"},
      {"reference without semicolon", "<ROOT>&#65</ROOT>"},
      {"name starting with a digit", "<1a>x</1a>"},
      {"name starting with a hyphen", "<-a/>"},
      {"blank before the name", "< a/>"},
      {"forbidden character in a name", "<a\xC3\x97" "b/>"},  // U+00D7
      {"child named badly", "<ROOT><2/></ROOT>"},
      {"end tag named badly", "<ROOT><a></1a></ROOT>"},
      {"attribute named badly", "<ROOT 1a=\"x\"/>"},
      {"attribute without a value", "<ROOT a/>"},
      {"attribute without quotes", "<ROOT a=1/>"},
      {"attributes without a blank between", "<ROOT a=\"1\"b=\"2\"/>"},
      {"same attribute twice", "<ROOT a=\"1\" a=\"2\"/>"},
      {"less-than in an attribute", "<ROOT a=\"<\"/>"},
      {"bare ampersand in an attribute", "<ROOT a=\"&\"/>"},
      {"undeclared entity in an attribute", "<ROOT a=\"&nbsp;\"/>"},
      {"CDATA end in text", "<ROOT>a]]>b</ROOT>"},
      {"double hyphen in a comment", "<ROOT><!-- a -- b --></ROOT>"},
      {"comment ending in a hyphen", "<ROOT><!-- a ---></ROOT>"},
      {"processing instruction named badly", "<ROOT><?1pi x?></ROOT>"},
      {"processing instruction without a name", "<ROOT><? x?></ROOT>"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrongly accepted document doesn't hide the cases after it.
    EXPECT_EQ(Parse(c.bytes), nullptr) << c.name;
  }
  // Differs from the "empty" case, where the pointer is valid and only the length is zero.
  EXPECT_EQ(ParseXml(nullptr, 0), nullptr);
}

// A character that XML 1.0 forbids, raw or referenced, refuses the whole document: a
// value is never cut at "&#0;" nor passed on with the character in it.
TEST(XmlParse, ForbiddenCharactersRefuseTheDocument) {
  const struct {
    const char* name;
    std::string value;  // inside <F><NAME>...</NAME></F>
  } refused[] = {
      {"NUL reference", "a&#0;b.txt"},
      {"NUL reference, hexadecimal", "a&#x0;b.txt"},
      {"NUL reference, leading zeros", "a&#0000;b"},
      {"control reference", "a&#1;b"},
      {"escape reference", "&#x1B;[2J"},
      {"U+FFFE reference", "&#xFFFE;"},
      {"U+FFFF reference", "&#65535;"},
      {"surrogate reference", "&#xD800;"},
      {"past U+10FFFF", "&#x110000;"},
      {"huge reference", "&#99999999999999999999;"},
      {"raw escape", "a\x1B[2Jb"},
      {"raw U+FFFF", "a\xEF\xBF\xBF" "b"},
      {"overlong UTF-8", "a\xC0\xAF" "b"},
      {"encoded surrogate", "a\xED\xA0\x80" "b"},
      {"cut UTF-8 sequence", "a\xD0"},
  };
  for (const auto& c : refused) {
    // The frame around the value is well formed, so a refusal comes from the value itself. The MD5
    // sibling follows it to show that the parser doesn't just drop the bad element and go on. For
    // "a\xD0" the lead byte needs a continuation byte but meets the "<" of the end tag.
    EXPECT_EQ(Parse("<F><NAME>" + c.value + "</NAME><MD5>X</MD5></F>"), nullptr) << c.name;
  }
  // Attributes never reach the tree, yet their values are held to the same character rules.
  EXPECT_EQ(Parse("<N a=\"&#0;\">v</N>"), nullptr) << "in an attribute";

  // Allowed characters, and references that are only text where they stand. A referenced
  // blank is that character, a carriage return too (only a line break as written is read
  // as LF), and a reference is text even when it stands for a blank.
  const struct {
    const char* name;
    std::string bytes;
    // Compared with RawValue(), so blanks count. In "a\r\n&#13;\r\nb" each written CR LF becomes
    // one LF and the reference stays a CR, which gives "a\n\r\nb".
    std::string raw_value;
  } accepted[] = {
      {"tab, line feed, carriage return", "<N>&#9;a&#10;b&#13;</N>", "\ta\nb\r"},
      {"hexadecimal blanks", "<N>&#x9;&#xA;&#xD;&#x20;</N>", "\t\n\r "},
      {"referenced blanks only", "<N>&#13;&#10;</N>", "\r\n"},
      {"carriage return beside a line break as written", "<N>a\r\n&#13;\r\nb</N>", "a\n\r\nb"},
      {"last characters of the lower ranges", "<N>&#xD7FF;&#xFFFD;</N>", "\xED\x9F\xBF\xEF\xBF\xBD"},
      {"last character", "<N>&#x10FFFF;</N>", "\xF4\x8F\xBF\xBF"},
      {"first character past U+FFFF, decimal", "<N>a&#65536;b</N>", "a\xF0\x90\x80\x80" "b"},
      {"noncharacter U+FDD0, raw and referenced", "<N>\xEF\xB7\x90&#xFDD0;t<![CDATA[\xEF\xB7\x90s]]></N>",
       "\xEF\xB7\x90\xEF\xB7\x90t\xEF\xB7\x90s"},
      {"markup characters by reference", "<N>&#60;a&#62;&#38;&#93;&#93;&#62;</N>", "<a>&]]>"},
      {"references in an attribute", "<N a=\"&#9;&lt;&#x10FFFF;\" b='&quot;'>v</N>", "v"},
      {"names with hyphens, dots, digits, colons", "<a-b.c_1:d\xD0\xB6 x.y-1=\"\"/>", ""},
      {"blanks inside tags", "<N\r\n  a = \"1\"\tb='2' >v</N >", "v"},
      {"comment with single hyphens", "<N><!-- a - b -->v<!---->w</N>", "vw"},
      {"raw characters of every range", "<N>\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF</N>",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"in a comment", "<N>a<!-- &#0; -->b</N>", "ab"},
      {"in CDATA", "<N><![CDATA[&#0;]]></N>", "&#0;"},
      {"in a processing instruction", "<N><?pi &#1;?>v</N>", "v"},
      {"escaped ampersand", "<N>&amp;#0;</N>", "&#0;"},
  };
  for (const auto& c : accepted) {
    const auto root = Parse(c.bytes);
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_EQ(root->RawValue(), c.raw_value) << c.name;
  }
}

// About 200 MB in the manifest layout: the parser must neither crash nor take minutes.
TEST(XmlParse, HugeManifest) {
  // 200 * 2^20 = 209715200 bytes. At roughly 130 to 140 bytes an entry that makes about one and a
  // half million FILE elements, all siblings, so this tests breadth where the depth test covers
  // nesting.
  constexpr size_t kTarget = 200u << 20;
  std::string bytes = "<?xml version=\"1.0\"?>\r\n<UPDATE>\r\n\t<FILELIST>\r\n";
  // The loop can pass the target by at most one entry, and the closing tags follow; the extra 4096
  // bytes hold both without a reallocation that would copy the whole text.
  bytes.reserve(kTarget + 4096);
  size_t files = 0;
  while (bytes.size() < kTarget) {
    bytes += "\t\t<FILE>\r\n\t\t\t<NAME>data\\folder\\file";
    bytes += std::to_string(files);
    bytes += ".bin</NAME>\r\n\t\t\t<MD5>0123456789ABCDEF0123456789ABCDEF</MD5>\r\n\t\t\t<SIZE>";
    // The size is the index of the entry, written before the counter goes up, so the last entry
    // carries files - 1 in both its name and its size.
    bytes += std::to_string(files);
    bytes += "</SIZE>\r\n\t\t</FILE>\r\n";
    ++files;
  }
  bytes += "\t</FILELIST>\r\n\t<DIRS/>\r\n</UPDATE>\r\n";

  const auto root = Parse(bytes);
  // The input is emptied while the tree lives on, so nothing checked below may depend on the
  // caller still holding the text.
  bytes = std::string();
  ASSERT_NE(root, nullptr);
  const XmlNode* filelist = root->NodeByName("FILELIST");
  ASSERT_NE(filelist, nullptr);
  // An exact count shows that no entry was lost or doubled; the last one is then read to check
  // that its values belong to it.
  ASSERT_EQ(filelist->NodeCount(), files);
  const XmlNode* last = filelist->Nodes(files - 1);
  EXPECT_EQ(last->NodeByName("NAME")->Value(), "data\\folder\\file" + std::to_string(files - 1) + ".bin");
  EXPECT_EQ(last->NodeByName("SIZE")->GetValueAsInteger(), static_cast<int32_t>(files - 1));
}

}  // namespace
}  // namespace norv::xml

// Cases that the XmlLite parser handles on its own account: what the system's reader leaves
// to its host (Wine's xmllite closes elements left open at the end of the input, and stops
// moving on a NUL or on text cut off by the end), and encoding declarations.
#include "xml/xml_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::xml {
namespace {

std::unique_ptr<XmlNode> Parse(const std::string& bytes) { return ParseXml(bytes.data(), bytes.size()); }

TEST(XmlLiteParse, EndTagsInsideCommentsCdataAndInstructionsAreText) {
  const auto root = Parse("<A><!-- </A> --><![CDATA[</A>]]><?pi </A>?><B x=\"a>b\">t</B></A>");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->RawValue(), "</A>");
  ASSERT_EQ(root->NodeCount(), 1u);
  EXPECT_EQ(root->Nodes(0)->Value(), "t");
}

TEST(XmlLiteParse, ElementsLeftOpenGiveNoTree) {
  for (const char* bytes : {"<A><B></B>", "<A><!-- </A> -->", "<A><![CDATA[</A>]]>", "<A><B/>text",
                            "<A>\r\n\t<B>x</B>\r\n"}) {
    EXPECT_EQ(Parse(bytes), nullptr) << bytes;
  }
}

TEST(XmlLiteParse, CharactersThatXmlNeverAllowsGiveNoTree) {
  for (const std::string& bytes : {std::string("<A>\x01</A>"), std::string("<A>\x1F</A>"),
                                   std::string("<A>text", 7) + '\0',
                                   std::string("\xFF\xFE<\0A\0/\0>\0", 10)}) {  // UTF-16
    EXPECT_EQ(Parse(bytes), nullptr);
  }
  const auto root = Parse("<A>\t\r\n x</A>");  // blanks and line breaks are fine
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->RawValue(), "\t\n x");  // a line break is read as LF
}

TEST(XmlLiteParse, AnyEncodingDeclarationIsReadAsUtf8) {
  for (const char* declaration :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='utf-8' standalone='yes'?>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"cp866\"?>",
        "<?xml version=\"1.0\"?>"}) {
    const auto root = Parse(std::string(declaration) + "\r\n<N>\xD0\xB6</N>");
    ASSERT_NE(root, nullptr) << declaration;
    EXPECT_EQ(root->RawValue(), "\xD0\xB6") << declaration;
  }
}

}  // namespace
}  // namespace norv::xml

/*
 * Checks the streaming manifest reader against the document tree: both must accept the same
 * documents and take the same entries and folders from them. Each document is read whole, in
 * pieces of several sizes, and through ParseXml, and each reading is reduced to a one-line summary
 * in the same format. The summaries are compared with one expected string, so a difference between
 * the readers shows up as a failed case. A second test runs a long list through the reader to
 * check the order and number of entries.
 */
#include "xml/manifest_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "xml/xml_parse.h"

namespace norv::xml {
namespace {

// Brackets keep an empty value apart from a missing one: an empty element gives "[]", an absent
// one "-". This overload serves the reader's string pointers, the next one the tree's nodes, and
// both must format alike for the summaries to be comparable.
std::string Field(const std::string* value) { return value ? "[" + *value + "]" : "-"; }
std::string Field(const XmlNode* node) { return node ? "[" + node->Value() + "]" : "-"; }

// What a manifest yields, as one line: "refused", or whether FILELIST and DIRS are there,
// then the entries (NAME MD5 SIZE, "-" for a missing one) and the folders.
std::string ByReader(std::string bytes) {
  std::string entries;
  ManifestShape shape;
  const auto on_entry = [&](const ManifestEntry& e) {
    entries += " " + Field(e.name) + Field(e.md5) + Field(e.size);
  };
  // Entries may already have been collected when an error turns up later in the document. They are
  // dropped here, so a refused document gives the same summary however far the reading got.
  if (!ReadManifest(bytes, on_entry, shape)) return "refused";
  // The layout has to match ByPieces and ByTree to the character. With both sections, one entry
  // and one folder it reads "FD: [a.txt][00FF][12] | [data\]"; with neither section it is ": |".
  std::string line = std::string(shape.has_file_list ? "F" : "") + (shape.has_dirs ? "D" : "") + ":" + entries + " |";
  for (const std::string& dir : shape.dirs) line += " [" + dir + "]";
  return line;
}

// The same read handed over `piece` bytes at a time, as from a file.
std::string ByPieces(const std::string& bytes, size_t piece) {
  std::string entries;
  ManifestShape shape;
  const auto on_entry = [&](const ManifestEntry& e) {
    entries += " " + Field(e.name) + Field(e.md5) + Field(e.size);
  };
  size_t at = 0;
  const auto read = [&](char* buffer, size_t size) {
    // Takes the least of the piece, the room in the buffer and what is left. Ten bytes in pieces
    // of 3 arrive as 3, 3, 3, 1 and then 0, which signals the end. The offset never passes the
    // string's size, so copy cannot throw.
    const size_t n = std::min({piece, size, bytes.size() - at});
    bytes.copy(buffer, n, at);
    at += n;
    return n;
  };
  if (!ReadManifestFrom(read, on_entry, shape)) return "refused";
  std::string line = std::string(shape.has_file_list ? "F" : "") + (shape.has_dirs ? "D" : "") + ":" + entries + " |";
  for (const std::string& dir : shape.dirs) line += " [" + dir + "]";
  return line;
}

// The same read through the document tree.
std::string ByTree(const std::string& bytes) {
  // A null root is the tree parser's refusal, matching a false result from the reader.
  const auto root = ParseXml(bytes.data(), bytes.size());
  if (!root) return "refused";
  const XmlNode* list = root->NodeByName("FILELIST");
  const XmlNode* dirs = root->NodeByName("DIRS");
  std::string line = std::string(list ? "F" : "") + (dirs ? "D" : "") + ":";
  // The null check sits in the loop condition, so a document without FILELIST simply yields no
  // entries. Children are taken by position whatever their name, while the three fields are looked
  // up by name.
  for (size_t i = 0; list && i < list->NodeCount(); ++i) {
    const XmlNode* file = list->Nodes(i);
    line += " " + Field(file->NodeByName("NAME")) + Field(file->NodeByName("MD5")) +
            Field(file->NodeByName("SIZE"));
  }
  line += " |";
  // As with the entries, a folder is any child of DIRS, so "<d/>" counts too and gives "[]".
  for (size_t i = 0; dirs && i < dirs->NodeCount(); ++i) line += " [" + dirs->Nodes(i)->Value() + "]";
  return line;
}

// The root counts as a level: Nested(2) is "<a><a></a></a>". That lets the cases below test
// exactly kMaxDepth, which is accepted, and one level more, which is refused.
std::string Nested(size_t depth) {
  std::string bytes;
  for (size_t i = 0; i < depth; ++i) bytes += "<a>";
  for (size_t i = 0; i < depth; ++i) bytes += "</a>";
  return bytes;
}

// One expected string serves all the ways of reading, so a case cannot record a difference between
// them.
struct Case {
  const char* what;
  std::string xml;
  std::string expected;
};

TEST(ManifestReader, ReadsEveryDocumentAsTheTreeDoes) {
  // In an expected line, "---" is an entry with all three fields missing. The first match counts
  // even when it is empty: "<MD5/><MD5>m</MD5>" gives "[]", not "[m]".
  const std::vector<Case> cases = {
      {"plain",
       "<?xml version=\"1.0\"?>\r\n<UPDATE><FILELIST><FILE><NAME>a.txt</NAME><MD5>00FF</MD5>"
       "<SIZE>12</SIZE></FILE></FILELIST><DIRS><DIR>data\\</DIR></DIRS></UPDATE>",
       "FD: [a.txt][00FF][12] | [data\\]"},
      {"names ignore letter case, values are trimmed",
       "<update>\n\t<filelist>\n\t\t<file>\n\t\t\t<name> \t a b\r\n</name><Md5>x</Md5><sIzE> 7 </sIzE>"
       "</file>\n\t</filelist>\n\t<dirs><d>  sub\\ </d><d/></dirs>\n</update>",
       "FD: [a b][x][7] | [sub\\] []"},
      {"a missing element, an empty one, an entry of any name",
       "<U><FILELIST><FILE><NAME>n</NAME><SIZE/></FILE><X><MD5>m</MD5></X><FILE/></FILELIST></U>",
       "F: [n]-[] -[m]- --- |"},
      {"first match wins, at every level",
       "<U><FILELIST><F><NAME>1</NAME><name>2</name><MD5/><MD5>m</MD5><SIZE>3</SIZE></F></FILELIST>"
       "<FileList><F><NAME>other</NAME></F></FileList><DIRS><D>a</D></DIRS><DIRS><D>b</D></DIRS></U>",
       "FD: [1][][3] | [a]"},
      {"only direct children count",
       "<U><X><FILELIST><F><NAME>deep</NAME></F></FILELIST></X><FILELIST><F><X><NAME>deep</NAME></X>"
       "<NAME>top<SIZE>9</SIZE>tail</NAME></F></FILELIST></U>",
       "F: [toptail]-- |"},
      {"the root's own name does not matter, FILELIST as root does not count",
       "<FILELIST><FILE><NAME>a</NAME></FILE></FILELIST>", ": |"},
      {"escapes, CDATA and comments",
       "<U><FILELIST><F><NAME>a&amp;b&#x41;<!-- c --><![CDATA[ <x> ]]></NAME></F></FILELIST><DIRS/></U>",
       "FD: [a&bA <x>]-- |"},
      {"no FILELIST", "<U><DIRS><D>a</D></DIRS></U>", "D: | [a]"},
      {"a value and a comment longer than many reads",
       "<U><!--" + std::string(150000, '<') + "--><FILELIST><F><NAME>" + std::string(200000, 'n') +
           "</NAME></F></FILELIST></U>",
       "F: [" + std::string(200000, 'n') + "]-- |"},
      {"blanks between children are layout, a referenced blank is text",
       "<U><FILELIST><F><NAME>a<X/> \r\n<X/>b</NAME><MD5>c<X/>&#32;<X/>d</MD5></F></FILELIST></U>",
       "F: [ab][c d]- |"},
      {"markup and references inside comments and CDATA are plain text",
       "<U><!-- <F> &#0; < --><FILELIST><F><NAME><![CDATA[&#1;<]]></NAME></F></FILELIST><?p <&#0;?></U>",
       "F: [&#1;<]-- |"},
      {"malformed: unclosed", "<U><FILELIST><F><NAME>a</NAME></F></FILELIST>", "refused"},
      {"malformed: crossed", "<U><FILELIST></U></FILELIST>", "refused"},
      {"malformed: two roots", "<U/><V/>", "refused"},
      {"malformed: unquoted attribute", "<U a=1><FILELIST/></U>", "refused"},
      {"malformed: text after the root", "<U><FILELIST/></U>x", "refused"},
      {"malformed: text before the root", "x<U><FILELIST/></U>", "refused"},
      {"document type", "<!DOCTYPE U [<!ENTITY e \"x\">]><U><FILELIST/></U>", "refused"},
      {"forbidden character", "<U><FILELIST><F><NAME>a&#0;b</NAME></F></FILELIST></U>", "refused"},
      {"forbidden character after a comment with markup",
       "<U><!-- <a> --><FILELIST><F><NAME>&#x1B;</NAME></F></FILELIST></U>", "refused"},
      {"forbidden raw character", std::string("<U><FILELIST><F><NAME>a\x01</NAME></F></FILELIST></U>"), "refused"},
      {"no UTF-8", "<U><FILELIST><F><NAME>\xC3(</NAME></F></FILELIST></U>", "refused"},
      {"cut inside a character", "<U><FILELIST><F><NAME>\xD0\xB0\xD0</NAME></F></FILELIST></U>", "refused"},
      {"Cyrillic names", "<U><FILELIST><F><NAME>\xD0\xB0\xD0\xB1.txt</NAME></F></FILELIST></U>",
       "F: [\xD0\xB0\xD0\xB1.txt]-- |"},
      {"empty", "", "refused"},
      {"nesting at the limit", Nested(kMaxDepth), ": |"},
      {"nesting past the limit", Nested(kMaxDepth + 1), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These are EXPECT checks, so one failing case or reader does not hide the results of the
    // others. Pieces of one byte, further down, split every tag, reference and multi-byte
    // character, while 64 KiB pieces still cut the cases with 150000 and 200000 character runs.
    EXPECT_EQ(ByReader(c.xml), c.expected);
    EXPECT_EQ(ByTree(c.xml), c.expected);
    // Read from a file, a document arrives in pieces that may end anywhere.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64} << 10})
      EXPECT_EQ(ByPieces(c.xml, piece), c.expected) << "pieces of " << piece;
  }
}

TEST(ManifestReader, EntriesComeInDocumentOrderAcrossAManyEntryList) {
  // DIRS stands before FILELIST here, the reverse of the usual order in the cases above; both
  // flags must still be set at the end.
  std::string xml = "<U><DIRS/><FILELIST>";
  for (int i = 0; i < 20000; ++i)
    xml += "<FILE><NAME>f" + std::to_string(i) + "</NAME><MD5>m</MD5><SIZE>" + std::to_string(i) + "</SIZE></FILE>";
  xml += "</FILELIST></U>";
  int next = 0;
  bool in_order = true;
  ManifestShape shape;
  // The callback folds its checks into one flag, so a shifted list gives one failure instead of
  // thousands. The flag stays false once cleared, but the counter goes on, which keeps the total
  // of 20000 a separate check.
  ASSERT_TRUE(ReadManifest(xml, [&](const ManifestEntry& e) {
    in_order = in_order && e.name && *e.name == "f" + std::to_string(next) && e.size &&
               *e.size == std::to_string(next);
    ++next;
  }, shape));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, 20000);
  EXPECT_TRUE(shape.has_file_list && shape.has_dirs);
  // Handed over in pieces of the reader's own size, the list spans many of them.
  next = 0;
  // The first 14 characters are exactly "FD: [f0][m][0]". Matching them shows that the document,
  // over a million bytes cut every 65536, was accepted and that its first entry came through
  // whole; later entries are not compared here.
  EXPECT_EQ(ByPieces(xml, size_t{1} << 16).substr(0, 14), "FD: [f0][m][0]");
}

}  // namespace
}  // namespace norv::xml

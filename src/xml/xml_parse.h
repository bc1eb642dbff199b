#pragma once
// One reader per OS goes through a document element by element: expat on POSIX
// (xml_parse_expat.cpp), XmlLite on Windows (xml_parse_xmllite.cpp). The document tree
// and the manifest reader (manifest_reader.h) are both built from its calls, so that they
// read by the same rules.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "xml/xml_document.h"

namespace norv::xml {

// Nesting deeper than this makes a document unreadable (a guard against hostile input).
inline constexpr size_t kMaxDepth = 256;

// Receives the elements of a document in document order.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // An element opens at `depth` (the root is at depth 1).
  virtual void Start(std::string_view name, size_t depth) = 0;
  // The element last opened at `depth` closes; `text` is its text and CDATA children
  // joined, untrimmed, escapes decoded.
  virtual void End(std::string_view text, size_t depth) = 0;
};

// Reads UTF-8 bytes, which may be changed on the way (parsed in place). False when the
// input is not a well formed document with one root element, or when it holds a character
// that XML 1.0 forbids (HasForbiddenCharacters); the calls made before the refusal are
// then to be thrown away. Whitespace-only text between elements is no text; entity
// references beyond the five predefined and character references are not expanded from
// any document type declaration, which is rejected.
bool ReadXml(std::string& bytes, XmlHandler& handler);

// Hands over the next bytes of a document: up to `size` into `buffer`, 0 at its end. A read
// error is thrown and passes through the reading.
using XmlSource = std::function<size_t(char* buffer, size_t size)>;

// Reads a document as ReadXml does, piece by piece as `read` hands it over, by the same
// rules; where the parser allows (expat) without holding the whole of it.
bool ReadXmlFrom(const XmlSource& read, XmlHandler& handler);

// The document as our tree, or nullptr where ReadXml refuses it.
std::unique_ptr<XmlNode> ParseXml(const char* data, size_t size);

}  // namespace norv::xml

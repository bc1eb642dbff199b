#pragma once
// One function per OS parses a document into our tree: pugixml on POSIX
// (xml_parse_pugixml.cpp), XmlLite on Windows (xml_parse_xmllite.cpp).
#include <cstddef>
#include <memory>

#include "xml/xml_document.h"

namespace norv::xml {

// Nesting deeper than this makes a document unreadable (a guard against hostile input).
inline constexpr size_t kMaxDepth = 256;

// Parses UTF-8 bytes. Returns the root element, or nullptr when the input is not a well
// formed document with one root element, or when it holds a character that XML 1.0
// forbids (HasForbiddenCharacters). Whitespace-only text between elements makes no
// node; entity references beyond the five predefined and character references are not
// expanded from any document type declaration, which is rejected.
std::unique_ptr<XmlNode> ParseXml(const char* data, size_t size);

}  // namespace norv::xml

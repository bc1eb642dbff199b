#include "xml/xml_parse.h"

#include <pugixml.hpp>

#include "xml/xml_chars.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv::xml {

namespace {

// Fragment mode makes pugixml report stray text beside the root instead of dropping it;
// the document type declaration is kept as a node only so that it can be refused. A text
// that is an element's first child is kept in the element itself, which spares a node per
// value in a big manifest.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_fragment |
                                   pugi::parse_doctype | pugi::parse_declaration |
                                   pugi::parse_embed_pcdata;

// The single root element, or an empty handle when the top level holds anything else
// than an optional leading declaration and that one element.
pugi::xml_node SingleRoot(const pugi::xml_document& doc) {
  pugi::xml_node root;
  for (pugi::xml_node top = doc.first_child(); top; top = top.next_sibling()) {
    switch (top.type()) {
      case pugi::node_declaration:
        if (top != doc.first_child()) return {};
        break;
      case pugi::node_element:
        if (root) return {};
        root = top;
        break;
      default:  // text, CDATA, document type
        return {};
    }
  }
  return root;
}

}  // namespace

bool ReadXml(std::string& bytes, XmlHandler& handler) {
  if (bytes.empty()) return false;
  // pugixml would cut a value at "&#0;" and pass other forbidden characters on.
  if (HasForbiddenCharacters(bytes)) return false;
  // In place: names and values stay in our buffer instead of a second copy of it. pugixml
  // takes the buffer's last character as its end mark, so one is added: otherwise a last
  // character of stray text after the root would go unseen.
  bytes.push_back('\0');
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8))
    return false;
  const pugi::xml_node source_root = SingleRoot(doc);
  if (!source_root) return false;

  // Walked with an explicit stack of open elements: nesting depth costs heap, not stack.
  struct Open {
    pugi::xml_node element;
    pugi::xml_node next;  // the next child to visit
    std::string text;
  };
  std::vector<Open> open;
  const auto enter = [&](pugi::xml_node element) {
    handler.Start(element.name(), open.size() + 1);
    open.push_back({element, element.first_child(), element.value()});
  };
  enter(source_root);
  while (!open.empty()) {
    Open& top = open.back();
    if (!top.next) {
      handler.End(top.text, open.size());
      open.pop_back();
      continue;
    }
    const pugi::xml_node child = top.next;
    top.next = child.next_sibling();
    switch (child.type()) {
      case pugi::node_element:
        if (open.size() >= kMaxDepth) return false;
        enter(child);
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        top.text += child.value();
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace norv::xml

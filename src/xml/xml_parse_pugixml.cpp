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

std::unique_ptr<XmlNode> ParseXml(const char* data, size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  // pugixml would cut a value at "&#0;" and pass other forbidden characters on.
  if (HasForbiddenCharacters(std::string_view(data, size))) return nullptr;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, kParseOptions, pugi::encoding_utf8)) return nullptr;
  const pugi::xml_node source_root = SingleRoot(doc);
  if (!source_root) return nullptr;

  // Copied with an explicit stack of pending elements: nesting depth costs heap, not stack.
  // Children are created in order when their parent is visited, so the visiting order of
  // the stack does not matter.
  struct Pending {
    pugi::xml_node source;
    XmlNode* target;
    size_t depth;  // the root is at depth 1
  };
  auto root = std::make_unique<XmlNode>(source_root.name());
  std::vector<Pending> pending{{source_root, root.get(), 1}};
  std::string text;
  while (!pending.empty()) {
    const Pending item = pending.back();
    pending.pop_back();
    text = item.source.value();
    for (pugi::xml_node child = item.source.first_child(); child; child = child.next_sibling()) {
      switch (child.type()) {
        case pugi::node_element:
          if (item.depth >= kMaxDepth) return nullptr;
          pending.push_back({child, item.target->NodeNew(child.name()), item.depth + 1});
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          text += child.value();
          break;
        default:
          break;
      }
    }
    if (!text.empty()) item.target->SetValue(text);
  }
  return root;
}

}  // namespace norv::xml

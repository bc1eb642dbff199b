// The XML document path: parse, read back through the reading rules, write, parse again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xml/xml_document.h"

namespace {

void Walk(const norv::xml::XmlNode* node, int depth) {
  (void)node->Value();
  try {
    (void)node->GetValueAsInteger();
  } catch (const norv::xml::ConversionError&) {
  }
  (void)node->NodeByName("NAME");
  // Recursion stays below the parser's depth limit.
  for (size_t i = 0; i < node->NodeCount(); ++i) Walk(node->Nodes(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::xml::XmlDocument doc;
  if (!doc.LoadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  Walk(doc.Root(), 0);
  // What we write from a document we read must read back.
  const std::string saved = doc.SaveToString();
  norv::xml::XmlDocument again;
  if (!again.LoadFromString(saved)) std::abort();
  return 0;
}

// A server's manifest as the client reads it: the document, then each FILELIST entry's
// NAME, MD5 and SIZE and each DIRS entry by the client's rules (names checked before any
// use, SIZE as an integer).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/manifest_names.h"
#include "xml/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::xml::XmlDocument doc;
  if (!doc.LoadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const norv::xml::XmlNode* root = doc.Root();
  if (const norv::xml::XmlNode* files = root->NodeByName("FILELIST")) {
    for (size_t i = 0; i < files->NodeCount(); ++i) {
      const norv::xml::XmlNode* file = files->Nodes(i);
      const norv::xml::XmlNode* name = file->NodeByName("NAME");
      const norv::xml::XmlNode* md5 = file->NodeByName("MD5");
      const norv::xml::XmlNode* size_node = file->NodeByName("SIZE");
      const std::string text = name ? name->Value() : std::string();
      if (md5) (void)md5->Value();
      try {
        if (size_node) (void)size_node->GetValueAsInteger();
      } catch (const norv::xml::ConversionError&) {
      }
      // A name read from a document never holds a NUL: it would have been refused.
      if (text.find('\0') != std::string::npos) std::abort();
      if (norv::IsSafeWireName(text, false)) (void)norv::EncodeUrlPath(text);
    }
  }
  if (const norv::xml::XmlNode* dirs = root->NodeByName("DIRS")) {
    for (size_t i = 0; i < dirs->NodeCount(); ++i) {
      const std::string text = dirs->Nodes(i)->Value();
      if (text.find('\0') != std::string::npos) std::abort();
      (void)norv::IsSafeWireName(text, true);
    }
  }
  return 0;
}

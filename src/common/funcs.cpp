#include "common/funcs.h"

#include <exception>

#include "platform/fs.h"

std::unique_ptr<norv::xml::XmlDocument> CreateXmlDoc(const std::string& root_name,
                                                     const std::string& file_name) {
  auto doc = std::make_unique<norv::xml::XmlDocument>(root_name);
  if (file_name.empty() || !norv::platform::FileExists(file_name)) return doc;
  // A file that is there but cannot be loaded, for whatever reason, gives no document.
  try {
    if (!doc->LoadFromString(norv::platform::ReadWholeFile(file_name))) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return doc;
}

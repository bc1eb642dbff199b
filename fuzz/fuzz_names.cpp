// The name rules: disk names that a manifest can carry, server names that stay inside the
// program folder, names turned into URL paths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/manifest_names.h"
#include "xml/xml_chars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (norv::NameFitsManifest(name) && !name.empty() &&
      (!norv::xml::IsXmlText(name) || name.front() == ' ' || name.back() == ' '))
    std::abort();
  for (bool folder : {false, true}) {
    if (!norv::IsSafeWireName(name, folder)) continue;
    if (name.find("..\\") == 0 || name == ".." || name.front() == '\\' || name.front() == '/') std::abort();
  }
  // Only unreserved characters, sub-delimiters, "/", ":", "@" and escapes in a path.
  for (char c : norv::EncodeUrlPath(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#' || c == '?' || c == '\\') std::abort();
  }
  return 0;
}

// The version readers: a PE image (with a preferred language from the first two bytes) and
// an ELF image, from memory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pe_version.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint16_t> languages;
  if (size >= 2) languages.push_back(uint16_t(data[size - 2] | data[size - 1] << 8));
  const norv::platform::MemoryImage image(data, size);
  const std::string pe = norv::platform::PeFileVersion(image, languages);
  // The text comes from UTF-16, so it is always valid UTF-8.
  if (!norv::platform::IsValidUtf8(pe)) std::abort();
  (void)norv::platform::ElfEmbeddedVersion(image);
  return 0;
}

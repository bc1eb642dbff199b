#include "platform/file_version.h"

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/pe_version.h"

namespace norv::platform {

namespace {

// No executable we publish comes near this; a larger file is not read at all.
constexpr int64_t kMaxImageSize = int64_t(256) << 20;

}  // namespace

std::string ReadFileVersion(const std::string& path) {
  std::string bytes;
  try {
    InputFile in(path);
    const int64_t size = in.Size();
    if (size < 4 || size > kMaxImageSize) return {};
    bytes.resize(static_cast<size_t>(size));
    size_t filled = 0;
    while (filled < bytes.size()) {
      const size_t n = in.Read(bytes.data() + filled, bytes.size() - filled);
      if (n == 0) break;  // the file shrank while we read it
      filled += n;
    }
    bytes.resize(filled);
  } catch (const SystemError&) {
    return {};
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.compare(0, 2, "MZ") == 0) return PeFileVersion(data, bytes.size());
  if (bytes.compare(0, 4, "\x7f" "ELF") == 0) return ElfEmbeddedVersion(data, bytes.size());
  return {};
}

}  // namespace norv::platform

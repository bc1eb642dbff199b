#include "platform/file_version.h"

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/pe_version.h"

namespace norv::platform {

namespace {

// An open file read a piece at a time, so that a file of any size costs only the pieces
// that the readers ask for.
class FileImage : public ImageSource {
 public:
  explicit FileImage(const std::string& path) : file_(path), size_(file_.Size()) {}
  uint64_t Size() const override { return size_ < 0 ? 0 : uint64_t(size_); }
  bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const override {
    try {
      file_.Seek(static_cast<int64_t>(offset));
      for (size_t filled = 0; filled < n;) {
        const size_t got = file_.Read(out + filled, n - filled);
        if (got == 0) return false;  // the file shrank while we read it
        filled += got;
      }
      return true;
    } catch (const SystemError&) {
      return false;
    }
  }

 private:
  mutable InputFile file_;
  int64_t size_;
};

// The user's language as the locale of the environment names it, in the order in which
// the C library consults the variables for messages.
std::vector<uint16_t> UserLanguages() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = GetEnv(name);
    if (value && !value->empty()) return LanguagesOfLocale(*value);
  }
  return {};
}

}  // namespace

std::string ReadFileVersion(const std::string& path) {
  try {
    const FileImage image(path);
    uint8_t magic[4] = {};
    if (image.Size() < 4 || !image.ReadAt(0, 4, magic)) return {};
    if (magic[0] == 'M' && magic[1] == 'Z') return PeFileVersion(image, UserLanguages());
    if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
      return ElfEmbeddedVersion(image);
  } catch (const SystemError&) {
  }
  return {};
}

}  // namespace norv::platform

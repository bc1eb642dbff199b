#pragma once
// Portable reader of the version resource of a PE image (PE32 and PE32+), so that a
// publisher on any OS can read the version of a Windows application. The image is read
// through ImageSource, a piece at a time: only the headers, the resource directory and the
// version resource itself are read, whatever the size of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::platform {

// Random access to the bytes of an image.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual uint64_t Size() const = 0;
  // Copies the n bytes at `offset` into `out`; false when they are not all there (the
  // caller has checked the range against Size()) or cannot be read.
  virtual bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const = 0;
};

// An image held in memory.
class MemoryImage : public ImageSource {
 public:
  MemoryImage(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Windows language identifiers (LANGID): neutral and US English, the two that every
// lookup tries.
inline constexpr uint16_t kLanguageNeutral = 0x0000;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

// FileVersion as the Windows version functions find it, converted to UTF-8: the version
// resource with ID 1; of its languages the neutral one, then each of `preferred_languages`
// (the user's and the system's, each also with its neutral sublanguage), then US English,
// then the first; in it the string table that the first "\VarFileInfo\Translation" entry
// names, read to its terminating NUL. Empty for anything missing, corrupt or out of
// bounds. Never reads outside the source and never loops without bound.
std::string PeFileVersion(const ImageSource& image,
                          const std::vector<uint16_t>& preferred_languages = {});
std::string PeFileVersion(const uint8_t* data, size_t size);

// The text of the ELF section ".norv_version" up to its NUL (or its end): the version that
// our own build embeds, or one that a publisher added to a program with objcopy; empty when
// absent.
std::string ElfEmbeddedVersion(const ImageSource& image);
std::string ElfEmbeddedVersion(const uint8_t* data, size_t size);

// The language identifier of a POSIX locale name such as "ru_RU.UTF-8" (the language with
// its default sublanguage); nothing for "C", "POSIX" and languages not in our table.
std::vector<uint16_t> LanguagesOfLocale(const std::string& locale);

}  // namespace norv::platform

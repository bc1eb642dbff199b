/*
 * Turns the parser's start and end events into entries and folder names. Depth decides the
 * meaning: 2 is a section, 3 an entry or folder, 4 a field of an entry. Both entry points clear
 * `shape` and run the same handler, one over a whole buffer, the other over pieces.
 */
#include "xml/manifest_reader.h"

#include <string_view>

#include "base/ascii.h"
#include "xml/xml_document.h"
#include "xml/xml_parse.h"

namespace norv::xml {

namespace {

class ManifestHandler : public XmlHandler {
 public:
  ManifestHandler(const std::function<void(const ManifestEntry&)>& on_entry, ManifestShape& shape)
      : on_entry_(on_entry), shape_(shape) {}

  void Start(std::string_view name, size_t depth) override {
    if (depth == 2) {
      // Once the flag is set, a second FILELIST falls through to kOther and its children are
      // ignored.
      if (!shape_.has_file_list && EqualsIgnoringAsciiCase(name, "FILELIST")) {
        shape_.has_file_list = true;
        section_ = kFileList;
      } else if (!shape_.has_dirs && EqualsIgnoringAsciiCase(name, "DIRS")) {
        shape_.has_dirs = true;
        section_ = kDirs;
      } else {
        section_ = kOther;
      }
    } else if (depth == 3 && section_ == kFileList) {
      // Clears the three pointers, so an entry without a SIZE does not show the previous one's.
      entry_ = {};
    } else if (depth == 4 && section_ == kFileList) {
      field_ = nullptr;
      if (!entry_.name && EqualsIgnoringAsciiCase(name, "NAME"))
        field_ = &entry_.name;
      else if (!entry_.md5 && EqualsIgnoringAsciiCase(name, "MD5"))
        field_ = &entry_.md5;
      else if (!entry_.size && EqualsIgnoringAsciiCase(name, "SIZE"))
        field_ = &entry_.size;
      // Set at the start tag, before the value is known, so that a repeated NAME finds the field
      // taken; End fills in the text.
      if (field_) *field_ = &Slot(field_);  // first of its name: later ones are ignored
    }
  }

  void End(std::string_view text, size_t depth) override {
    if (depth == 2) {
      section_ = kOther;
    } else if (depth == 3 && section_ == kFileList) {
      // The entry points into name_, md5_ and size_, which the next entry overwrites, so the
      // callback must copy what it keeps.
      on_entry_(entry_);
    } else if (depth == 3 && section_ == kDirs) {
      shape_.dirs.emplace_back(TrimValue(text));
    } else if (depth == 4 && section_ == kFileList && field_) {
      Slot(field_).assign(TrimValue(text));
      field_ = nullptr;
    }
  }

 private:
  enum Section { kOther, kFileList, kDirs };

  std::string& Slot(const std::string** field) {
    return field == &entry_.name ? name_ : field == &entry_.md5 ? md5_ : size_;
  }

  const std::function<void(const ManifestEntry&)>& on_entry_;
  ManifestShape& shape_;
  Section section_ = kOther;
  ManifestEntry entry_;
  const std::string** field_ = nullptr;  // the entry field whose element is open
  std::string name_, md5_, size_;        // the values the entry points to
};

}  // namespace

bool ReadManifest(std::string& bytes, const std::function<void(const ManifestEntry&)>& on_entry,
                  ManifestShape& shape) {
  shape = {};
  ManifestHandler handler(on_entry, shape);
  return ReadXml(bytes, handler);
}

bool ReadManifestFrom(const std::function<size_t(char*, size_t)>& read,
                      const std::function<void(const ManifestEntry&)>& on_entry, ManifestShape& shape) {
  shape = {};
  ManifestHandler handler(on_entry, shape);
  return ReadXmlFrom(read, handler);
}

}  // namespace norv::xml

#pragma once
// Reads the file list of a manifest as the reader goes, without building the document
// tree, by the rules the tree is read with: the root's first child named FILELIST (letter
// case ignored) holds one entry per child element; an entry's NAME, MD5 and SIZE are its
// first children of those names; DIRS is the root's first child so named, one folder per
// child element; every value is trimmed (TrimValue).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace norv::xml {

// One child element of FILELIST; a field is nullptr when the entry has no such child.
struct ManifestEntry {
  const std::string* name = nullptr;
  const std::string* md5 = nullptr;
  const std::string* size = nullptr;
};

struct ManifestShape {
  bool has_file_list = false;
  bool has_dirs = false;
  std::vector<std::string> dirs;  // the values of the DIRS children
};

// Calls `on_entry` for each entry in document order. False when the document is refused
// (ReadXml), after which what was received is to be thrown away. `bytes` may be changed.
bool ReadManifest(std::string& bytes, const std::function<void(const ManifestEntry&)>& on_entry,
                  ManifestShape& shape);
// The same, from a document read piece by piece (ReadXmlFrom), never held whole.
bool ReadManifestFrom(const std::function<size_t(char*, size_t)>& read,
                      const std::function<void(const ManifestEntry&)>& on_entry, ManifestShape& shape);

}  // namespace norv::xml

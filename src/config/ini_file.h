#pragma once
// Reader of Windows INI files with the profile functions' semantics. Never writes.
#include <cstdint>
#include <string>
#include <vector>

namespace norv::config {

class IniFile {
 public:
  // Touches no file: the file is read at the first query (and kept for this object only).
  // Only a regular file of at most `max_size` bytes is read; anything else reads as a
  // missing file.
  explicit IniFile(std::string path, uint64_t max_size = UINT64_MAX);

  // The value of `key` in `section` (names compared ignoring case), up to a NUL if it
  // holds one, trimmed of blanks;
  // of two lines with that key the first wins. `default_value` only when the file, the
  // section or the key is missing; a key with nothing after "=" gives "".
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;
  // Key names of `section` in file order, one per line (duplicates kept); empty when the
  // file or section is missing.
  std::vector<std::string> ReadSection(const std::string& section) const;
  // How many lines give `key` in `section`, counting those of a repeated section that the
  // reads above never see.
  int CountKey(const std::string& section, const std::string& key) const;
  // Key names given in a repeated `section`, which the reads above never see.
  std::vector<std::string> ShadowedKeys(const std::string& section) const;

 private:
  struct Line {
    std::string section, key, value;
  };
  const std::vector<Line>& Lines() const;
  std::string path_;
  uint64_t max_size_;
  mutable bool loaded_ = false;
  mutable std::vector<Line> lines_;
  mutable std::vector<Line> shadowed_;  // the lines of repeated sections
};

}  // namespace norv::config

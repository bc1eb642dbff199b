#include "config/ini_file.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "base/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace norv::config {

namespace {

// Blanks around names and values, as the profile functions drop them (0x1A is the old
// end-of-file mark).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The file's text as UTF-8: UTF-16 with a byte-order mark is converted, a UTF-8 mark is
// dropped; text without a mark that is not UTF-8 is in the ANSI code page, as the Windows
// profile functions read it (a file saved by Notepad in cp1251, say).
std::string DecodeText(std::string raw) {
  const std::string_view v(raw);
  if (v.substr(0, 2) == "\xFF\xFE") return platform::Utf16ToUtf8(v.substr(2), false);
  if (v.substr(0, 2) == "\xFE\xFF") return platform::Utf16ToUtf8(v.substr(2), true);
  if (v.substr(0, 3) == "\xEF\xBB\xBF") return raw.erase(0, 3);
  if (!platform::IsValidUtf8(raw)) return platform::FromAnsiCodePage(raw);
  return raw;
}

bool HasNonAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The form in which names are compared: ignoring case, letters beyond ASCII folded by the
// platform's rules.
std::string FoldName(std::string_view name) {
  if (HasNonAscii(name)) return platform::UpperCase(std::string(name));
  return AsciiToUpper(std::string(name));
}

bool SameName(std::string_view a, std::string_view b) {
  if (HasNonAscii(a) || HasNonAscii(b)) return FoldName(a) == FoldName(b);
  return EqualsIgnoringAsciiCase(a, b);
}

// A value enclosed in a matching pair of double or single quotes loses them.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

IniFile::IniFile(std::string path, uint64_t max_size) : path_(std::move(path)), max_size_(max_size) {}

const std::vector<IniFile::Line>& IniFile::Lines() const {
  if (loaded_) return lines_;
  loaded_ = true;
  std::string text;
  try {
    text = DecodeText(platform::ReadWholeFile(path_, max_size_));
  } catch (const platform::SystemError&) {
    return lines_;  // a missing, unreadable or oversized file: every value takes its default
  }

  // Only the first section of a name is seen, as the profile functions see it; lines
  // before any section header belong to the unnamed section.
  std::unordered_set<std::string> seen_sections{""};
  std::string section;
  bool skipping = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    // A NUL ends the line's text, as it ends the strings of the profile functions.
    line = Trim(line.substr(0, line.find('\0')));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;

    // A header's name runs to the last ']'. Without one, as in Windows, the line opens no
    // section and is read like any other line.
    if (const size_t close = line.rfind(']'); line.front() == '[' && close != std::string_view::npos) {
      section = std::string(Trim(line.substr(1, close - 1)));
      skipping = !seen_sections.insert(FoldName(section)).second;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;  // "=value" names nothing that could be looked up
    (skipping ? shadowed_ : lines_)
        .push_back({section, std::string(key), std::string(Unquote(Trim(line.substr(eq + 1))))});
  }
  return lines_;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& default_value) const {
  for (const Line& line : Lines()) {
    if (SameName(line.key, key) && SameName(line.section, section)) return line.value;
  }
  return default_value;
}

int IniFile::CountKey(const std::string& section, const std::string& key) const {
  int count = 0;
  const std::vector<Line>* both[] = {&Lines(), &shadowed_};
  for (const std::vector<Line>* lines : both)
    for (const Line& line : *lines) count += SameName(line.key, key) && SameName(line.section, section);
  return count;
}

std::vector<std::string> IniFile::ShadowedKeys(const std::string& section) const {
  Lines();
  std::vector<std::string> keys;
  for (const Line& line : shadowed_)
    if (SameName(line.section, section)) keys.push_back(line.key);
  return keys;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  for (const Line& line : Lines()) {
    if (SameName(line.section, section)) keys.push_back(line.key);
  }
  return keys;
}

}  // namespace norv::config

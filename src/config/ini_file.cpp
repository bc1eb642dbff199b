#include "config/ini_file.h"

#include "platform/utf8.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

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


// UTF-16 text after its byte-order mark; a trailing odd byte is dropped, an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 1 : 0)]);
    return uint32_t(hi) << 8 | lo;
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        norv::platform::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    norv::platform::AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// The file's text as UTF-8: UTF-16 with a byte-order mark is converted, a UTF-8 mark is
// dropped; text without a mark that is not UTF-8 is in the ANSI code page, as the Windows
// profile functions read it (a file saved by Notepad in cp1251, say).
std::string DecodeText(std::string raw) {
  const std::string_view v(raw);
  if (v.substr(0, 2) == "\xFF\xFE") return Utf16ToUtf8(v.substr(2), false);
  if (v.substr(0, 2) == "\xFE\xFF") return Utf16ToUtf8(v.substr(2), true);
  if (v.substr(0, 3) == "\xEF\xBB\xBF") return raw.erase(0, 3);
  if (!platform::IsValidUtf8(raw)) return platform::FromAnsiCodePage(raw);
  return raw;
}

// The whole file, read in one piece when its size is known.
std::string ReadAll(const std::string& path) {
  platform::InputFile in(path);
  std::string bytes;
  const int64_t size = in.Size();
  if (size > 0) bytes.resize(static_cast<size_t>(size));
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(filled + (1 << 16));  // it grew meanwhile
    const size_t n = in.Read(bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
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
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return folded;
}

bool SameName(std::string_view a, std::string_view b) {
  if (HasNonAscii(a) || HasNonAscii(b)) return FoldName(a) == FoldName(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'a' && a[i] <= 'z') ? char(a[i] - 32) : a[i];
    const char y = (b[i] >= 'a' && b[i] <= 'z') ? char(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// A value enclosed in a matching pair of double or single quotes loses them.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

const std::vector<IniFile::Line>& IniFile::Lines() const {
  if (loaded_) return lines_;
  loaded_ = true;
  std::string text;
  try {
    text = DecodeText(ReadAll(path_));
  } catch (const platform::SystemError&) {
    return lines_;  // a missing or unreadable file: every value takes its default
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
    const std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;

    // A header's name runs to the last ']'. Without one, as in Windows, the line opens no
    // section and is read like any other line.
    if (const size_t close = line.rfind(']'); line.front() == '[' && close != std::string_view::npos) {
      section = std::string(Trim(line.substr(1, close - 1)));
      skipping = !seen_sections.insert(FoldName(section)).second;
      continue;
    }
    if (skipping) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;  // "=value" names nothing that could be looked up
    lines_.push_back({section, std::string(key), std::string(Unquote(Trim(line.substr(eq + 1))))});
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

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  for (const Line& line : Lines()) {
    if (SameName(line.section, section)) keys.push_back(line.key);
  }
  return keys;
}

}  // namespace norv::config

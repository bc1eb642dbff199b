#include "xml/xml_chars.h"

#include "base/ascii.h"
#include "platform/utf8.h"

namespace norv::xml {

namespace {

// The value of the character reference whose "&#" is at `at`, or nothing when the text
// there is no complete reference (the parser refuses it then). Values past U+10FFFF are
// capped there, which is forbidden too.
bool ReferenceValue(std::string_view xml, size_t at, uint32_t& value) {
  size_t i = at + 2;
  const bool hex = i < xml.size() && xml[i] == 'x';
  if (hex) ++i;
  const size_t digits_start = i;
  uint64_t v = 0;
  for (; i < xml.size() && xml[i] != ';'; ++i) {
    const int digit = hex ? HexValue(xml[i]) : (xml[i] >= '0' && xml[i] <= '9' ? xml[i] - '0' : -1);
    if (digit < 0) return false;
    v = v * (hex ? 16 : 10) + uint64_t(digit);
    if (v > 0x110000) v = 0x110000;
  }
  if (i == xml.size() || i == digits_start) return false;
  value = uint32_t(v);
  return true;
}

}  // namespace

bool IsXmlText(std::string_view text) {
  uint32_t c;
  for (size_t i = 0, length; i < text.size(); i += length) {
    // Printable ASCII, most of any manifest, needs no decoding.
    if (const unsigned char b = static_cast<unsigned char>(text[i]); b >= 0x20 && b < 0x80) {
      length = 1;
      continue;
    }
    length = platform::DecodeUtf8(text, i, c);
    if (length == 0 || !IsXmlChar(c)) return false;
  }
  return true;
}

size_t SkipPlainTextMarkup(std::string_view xml, size_t at) {
  static constexpr std::string_view kKinds[][2] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  for (const auto& [opener, closer] : kKinds) {
    if (xml.compare(at, opener.size(), opener) != 0) continue;
    const size_t end = xml.find(closer, at);
    return end == std::string_view::npos ? xml.size() : end + closer.size();
  }
  return at;
}

size_t LastSafeCut(std::string_view xml) {
  size_t cut = 0;
  for (size_t i = 0; i < xml.size();) {
    const size_t next = xml.find('<', i);
    if (next == std::string_view::npos) break;
    cut = next;
    const size_t past = SkipPlainTextMarkup(xml, next);
    if (past == xml.size() && past != next) break;  // open: its end may be in what follows
    i = past == next ? next + 1 : past;
  }
  return cut;
}

bool HasForbiddenCharacters(std::string_view xml) {
  if (!IsXmlText(xml)) return true;
  // Character references outside comments, CDATA sections and processing instructions.
  for (size_t i = 0; i < xml.size();) {
    const size_t next = xml.find_first_of("<&", i);
    if (next == std::string_view::npos) break;
    if (const size_t past = SkipPlainTextMarkup(xml, next); past != next) {
      i = past;
      continue;
    }
    i = next;
    if (xml.compare(i, 2, "&#") == 0) {
      uint32_t value;
      if (ReferenceValue(xml, i, value) && !IsXmlChar(value)) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace norv::xml

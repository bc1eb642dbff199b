/*
 * Copies text one UTF-8 character at a time and writes as an escape what a terminal would obey or
 * hide. DecodeUtf8 sets the step and also exposes broken bytes.
 */
#include "platform/visible_text.h"

#include <cstdint>

#include "base/ascii.h"
#include "platform/utf8.h"

namespace norv::platform {

namespace {

bool IsHiddenCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HexDigit(value >> shift);
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = DecodeUtf8(text, i, cp);
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      AppendHex(out, byte, 2);
      // One byte only, so that a valid character right after a broken byte is still recognised.
      ++i;
      continue;
    }
    if (IsHiddenCodePoint(cp)) {
      out += "\\u{";
      // Four digits are enough: the highest hidden code point is U+FEFF.
      AppendHex(out, cp, 4);
      out += '}';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace norv::platform

#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace norv::platform {

namespace {

// The Unicode case tables of the C.UTF-8 locale, whatever locale the process runs in.
class Utf8Locale {
 public:
  Utf8Locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      loc_ = ::newlocale(LC_CTYPE_MASK, name, locale_t(0));
      if (loc_) break;
    }
  }
  ~Utf8Locale() {
    if (loc_) ::freelocale(loc_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

  uint32_t Upper(uint32_t cp) const {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    if (!loc_) return cp;
    return static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), loc_));
  }

 private:
  locale_t loc_ = locale_t(0);
};

const Utf8Locale& TheLocale() {
  static const Utf8Locale locale;
  return locale;
}

// Decodes one well-formed UTF-8 sequence at `i` (no overlongs, surrogates or values past
// U+10FFFF). Returns its length, 0 when the bytes there are not one.
size_t Decode(const std::string& s, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

void Encode(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string UpperCase(const std::string& utf8) {
  const Utf8Locale& locale = TheLocale();
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    const size_t len = Decode(utf8, i, cp);
    if (len == 0) {
      out += utf8[i++];  // not UTF-8: the byte stays as it is
      continue;
    }
    uint32_t upper = locale.Upper(cp);
    if (upper > 0x10FFFF || (upper >= 0xD800 && upper < 0xE000)) upper = cp;
    Encode(out, upper);
    i += len;
  }
  return out;
}

std::string ToAnsiCodePage(const std::string& utf8) { return utf8; }
std::string ToOemCodePage(const std::string& utf8) { return utf8; }
bool AnsiCodePageIsUtf8() { return false; }
bool OemCodePageIsUtf8() { return false; }

}  // namespace norv::platform

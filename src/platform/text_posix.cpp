/*
 * Upper-cases UTF-8 one code point at a time: decoded, mapped through a locale object of its own,
 * and encoded again. The locale of the process is neither read nor changed. The code page
 * functions hand the bytes back as they are, because text here is UTF-8 already.
 */
#include "platform/text.h"

#include "platform/utf8.h"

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
    // ASCII is mapped by hand, so it works even when no locale could be made; other letters then
    // stay as they are.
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


}  // namespace

std::string UpperCase(const std::string& utf8) {
  const Utf8Locale& locale = TheLocale();
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    const size_t len = DecodeUtf8(utf8, i, cp);
    if (len == 0) {
      out += utf8[i++];  // not UTF-8: the byte stays as it is
      continue;
    }
    uint32_t upper = locale.Upper(cp);
    // A result outside Unicode or in the surrogate range would encode to invalid UTF-8, so the
    // original character is kept.
    if (upper > 0x10FFFF || (upper >= 0xD800 && upper < 0xE000)) upper = cp;
    AppendUtf8(out, upper);
    i += len;
  }
  return out;
}

std::string ToAnsiCodePage(const std::string& utf8) { return utf8; }
std::string FromAnsiCodePage(const std::string& ansi) { return ansi; }

std::string ToOemCodePage(const std::string& utf8) { return utf8; }
bool AnsiCodePageIsUtf8() { return false; }
bool OemCodePageIsUtf8() { return false; }

}  // namespace norv::platform

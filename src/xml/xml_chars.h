#pragma once
// Which characters an XML 1.0 document may hold: one rule for both parsers and for the
// writer's callers that decide what can be written.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norv::xml {

// Tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
constexpr bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// True when `text` is UTF-8 made only of characters that XML 1.0 allows.
bool IsXmlText(std::string_view text);

// True when a document's bytes are no UTF-8, or hold a character that XML 1.0 forbids,
// either as it stands or as a character reference ("&#0;", "&#x1B;", "&#xFFFE;") in
// markup or text. A parser would cut a value at such a character or pass it on; the
// document is refused instead. References inside comments, CDATA sections and processing
// instructions are plain text and do not count.
bool HasForbiddenCharacters(std::string_view xml);

// Where `xml`, the start of a document, may be cut so that HasForbiddenCharacters judges
// the pieces exactly as the whole: the last "<" outside comments, CDATA sections and
// processing instructions, or the start of one left open; 0 when there is none.
size_t LastSafeCut(std::string_view xml);

// Comments, CDATA sections and processing instructions hold plain text: a "<" or "&" inside
// one is no markup. When one starts at `at`, the position just past its end (the end of
// `xml` when it is never closed); otherwise `at` itself.
size_t SkipPlainTextMarkup(std::string_view xml, size_t at);

}  // namespace norv::xml

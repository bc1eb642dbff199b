#pragma once
// UTF-8 encoding and decoding shared by the readers of foreign text (UTF-16 files and
// resources, file names, locale mapping).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norv::platform {

void AppendUtf8(std::string& out, uint32_t code_point);

// Decodes one well-formed sequence at `i` (no overlongs, surrogates or values past
// U+10FFFF). Returns its length, 0 when the bytes there are not one.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& code_point);

bool IsValidUtf8(std::string_view s);

// UTF-16 text, two bytes per unit in the given order, as UTF-8. A trailing odd byte is
// dropped and an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool big_endian = false);

}  // namespace norv::platform

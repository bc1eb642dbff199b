#pragma once
// Small text rules used everywhere: ASCII case folding, hexadecimal digits, small counts,
// splitting. Letters
// outside ASCII are never touched here; locale-aware upper-casing is a platform service.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

constexpr char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
constexpr char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

inline std::string AsciiToUpper(std::string text) {
  for (char& c : text) c = AsciiToUpper(c);
  return text;
}
inline std::string AsciiToLower(std::string text) {
  for (char& c : text) c = AsciiToLower(c);
  return text;
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiToUpper(a[i]) != AsciiToUpper(b[i])) return false;
  return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Upper-case hexadecimal digit of the low four bits (digests and escapes are written so).
constexpr char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

// Value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A count written as decimal digits only, at most `max_digits` of them (a number of days,
// say); nullopt for anything else, an empty text included.
inline std::optional<int> ParseSmallCount(std::string_view text, size_t max_digits = 5) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The pieces of `text` between the separators, empty ones included ("" gives one).
inline std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace norv

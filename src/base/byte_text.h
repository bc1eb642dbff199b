#pragma once
// A number of bytes as the user reads it, the same in the status bar and in the publisher's
// lines: "512 Б", "1,5 КБ", "2,0 МБ", "3,5 ГБ" (binary units, one decimal).
#include <cstdint>
#include <string>

namespace norv {

inline std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
  int unit = 0;
  long double value = static_cast<long double>(bytes) / 1024;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  // Tenths, rounded; 1023,96 КБ shows as "1024,0 КБ" rather than a unit it has not reached.
  const auto tenths = static_cast<int64_t>(value * 10 + 0.5L);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

}  // namespace norv

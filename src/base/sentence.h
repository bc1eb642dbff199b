#pragma once
// Joining messages: a message that follows a colon of another one goes on in lower case
// ("Ошибка подключения: не удалось получить ..."), as a Russian sentence does.
#include <string>

namespace norv {

// `text` with its first letter in lower case when it starts with a capitalised Russian word
// ("Не удалось" -> "не удалось"); names, addresses and abbreviations stay as they are.
inline std::string LowerFirstLetter(std::string text) {
  if (text.size() < 4) return text;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const auto c0 = static_cast<unsigned char>(text[2]), c1 = static_cast<unsigned char>(text[3]);
  const bool next_is_small = (c0 == 0xD0 && c1 >= 0xB0 && c1 <= 0xBF) || (c0 == 0xD1 && c1 >= 0x80 && c1 <= 0x8F);
  if (!next_is_small || b0 != 0xD0) return text;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 >= 0x90 && b1 <= 0x9F) {         // А..П -> а..п
    text[1] = static_cast<char>(b1 + 0x20);
  } else if (b1 >= 0xA0 && b1 <= 0xAF) {  // Р..Я -> р..я
    text[0] = static_cast<char>(0xD1);
    text[1] = static_cast<char>(b1 - 0x20);
  } else if (b1 == 0x81) {                // Ё -> ё
    text[0] = static_cast<char>(0xD1);
    text[1] = static_cast<char>(0x91);
  }
  return text;
}

// "<lead>: <message>", the message going on in lower case.
inline std::string AfterColon(const std::string& lead, const std::string& message) {
  return lead + ": " + LowerFirstLetter(message);
}

}  // namespace norv

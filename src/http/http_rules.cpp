/*
 * Reads settings in seconds from the environment and matches prefixes without regard to ASCII
 * case, both independent of the locale.
 */
#include "http/http_rules.h"

#include <charconv>

#include "platform/env.h"

namespace norv::http {

int SecondsFromEnv(const char* name, int fallback) {
  const auto text = platform::GetEnv(name);
  if (!text) return fallback;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be a number: "60s" stops before the end, and empty or overflowing text
  // sets ec.
  if (ec != std::errc() || ptr != end || value < 1) return fallback;
  return value;
}

bool StartsWithNoCase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    // Only `text` is folded, so a capital in `lower_prefix` never matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace norv::http

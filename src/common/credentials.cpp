#include "common/credentials.h"

namespace norv {

std::string HideCredentials(std::string text) {
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    // The authority ends where the path, query or fragment begins, or at a blank.
    size_t end = text.find_first_of("/?#\\ \t\r\n\"'()<>", start);
    if (end == std::string::npos) end = text.size();
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    text.replace(start, at - start, "***");
  }
  return text;
}

}  // namespace norv

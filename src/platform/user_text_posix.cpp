/*
 * Writes the full text and flushes it at once; the other parameters are ignored.
 */
#include "platform/user_text.h"

#include <cstdio>

namespace norv::platform {

void ShowUserText(const std::string&, const std::string& text, const std::string&) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace norv::platform

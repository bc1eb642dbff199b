#pragma once
// Reads a run log back: its entries with the time stamps checked and cut off.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norv::test {

// An entry's further lines (indented by four spaces) are joined to it with "\n".
inline std::vector<std::string> RunLogEntries(const std::string& path) {
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )");
  std::vector<std::string> entries;
  const std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the log does not end its last line";
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("    ", 0) == 0 && !entries.empty()) {
      entries.back() += "\n" + line.substr(4);
    } else {
      EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
      entries.push_back(std::regex_replace(line, kStamp, ""));
    }
  }
  return entries;
}

// The run log keeps each line as the user read it, and may add the system's own words in
// brackets after it: `logged` holds `shown_text`'s lines (CR LF or LF) so, one by one.
inline void ExpectLoggedAsShown(const std::vector<std::string>& logged, const std::string& shown_text) {
  std::vector<std::string> shown;
  std::string line;
  for (const char c : shown_text) {
    if (c == '\n') {
      shown.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) shown.push_back(line);
  EXPECT_EQ(logged.size(), shown.size()) << shown_text;
  for (size_t i = 0; i < std::min(logged.size(), shown.size()); ++i)
    EXPECT_TRUE(logged[i] == shown[i] || logged[i].rfind(shown[i] + " (", 0) == 0) << logged[i];
}

}  // namespace norv::test

#pragma once
// Rules that both HTTP clients follow, so that they behave alike on every OS.
#include <string_view>

namespace norv::http {

// A whole positive number of seconds from the environment variable `name`, or `fallback`.
int SecondsFromEnv(const char* name, int fallback);

// ASCII letters of `text` compared in lower case with `lower_prefix`.
bool StartsWithNoCase(std::string_view text, std::string_view lower_prefix);

inline bool IsHttps(std::string_view url) { return StartsWithNoCase(url, "https://"); }

// Statuses whose Location the clients follow (304 Not Modified is no redirect).
inline bool IsRedirectStatus(long status) { return status >= 300 && status < 400 && status != 304; }

}  // namespace norv::http

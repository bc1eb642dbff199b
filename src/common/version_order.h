#pragma once
// The order of release versions, the same for the client (a signed release never goes back)
// and the publisher (which version folders are older).
#include <string>

namespace norv {

// Versions as dotted numbers ("2.5.0.17" < "2.5.0.18" < "2.10"); a missing part counts as
// 0, leading zeros do not count, a part that is no number compares as text. Negative, zero or
// positive, as strcmp.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace norv

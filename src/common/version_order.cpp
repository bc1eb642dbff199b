/*
 * Compares two versions part by part from the left; the first differing part decides.
 */
#include "common/version_order.h"

#include <algorithm>

namespace norv {

int CompareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const size_t ai = a.find('.', i), bj = b.find('.', j);
    const std::string pa = i < a.size() ? a.substr(i, ai == std::string::npos ? std::string::npos : ai - i) : "0";
    const std::string pb = j < b.size() ? b.substr(j, bj == std::string::npos ? std::string::npos : bj - j) : "0";
    const bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string::npos;
    const bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string::npos;
    if (na && nb) {
      // With leading zeros gone, the longer number is the larger, so no conversion can overflow:
      // "10" beats "9" by length. An all-zero part becomes empty; min caps npos at the size, past
      // which substr would throw.
      const std::string ta = pa.substr(std::min(pa.find_first_not_of('0'), pa.size()));
      const std::string tb = pb.substr(std::min(pb.find_first_not_of('0'), pb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
      if (ta != tb) return ta < tb ? -1 : 1;
    } else if (pa != pb) {
      return pa < pb ? -1 : 1;
    }
    // A finished string stays at its end and yields "0" from then on, so "2.5" equals "2.5.0".
    i = ai == std::string::npos ? a.size() : ai + 1;
    j = bj == std::string::npos ? b.size() : bj + 1;
  }
  return 0;
}

}  // namespace norv

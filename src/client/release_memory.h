#pragma once
// The highest release that this user installed from a signed descriptor, per update address.
// A descriptor that is signed but older — an earlier release served again by whoever stands
// between the client and the publisher — cannot take the installation back with it, unless
// the publisher signed that step back on purpose (ALLOW_ROLLBACK in the descriptor).
#include <string>

#include "common/version_order.h"
#include "platform/env.h"

namespace norv {

class ReleaseMemory {
 public:
  // `state_folder`: the user's state folder, ending in the separator ("" keeps nothing).
  explicit ReleaseMemory(std::string state_folder = platform::UserStateFolder());

  // The highest release remembered for `url`; "" when none.
  std::string Highest(const std::string& url) const;
  // Remembers `version` for `url` when it is higher than what is remembered. A state
  // folder that cannot be written costs the memory, never the run.
  void Remember(const std::string& url, const std::string& version) const;

 private:
  std::string path_;
};

}  // namespace norv

#pragma once
// The self-replacement: the server's copy of the updater is fetched into the temporary
// folder, checked, and handed to a small script that waits for this process to end, puts
// the copy in place of the running executable and starts it again.
#include <string>

#include "client/run_reporter.h"

namespace norv {
namespace http {
class HttpClient;
}

enum class SelfUpdateOutcome {
  kStarted,        // the script runs: the program is to quit
  kNotDownloaded,  // the copy did not arrive (a connection error has been reported)
  kRefused,        // the copy arrived but is not the announced updater: `problem` says why
};

struct SelfUpdateResult {
  SelfUpdateOutcome outcome = SelfUpdateOutcome::kNotDownloaded;
  std::string problem;
};

// `base`: the server folder, ending in "/"; `exe`: the running updater; `announced`: the
// updater version that the server's descriptor names. Throws when the copy or the script
// cannot be written.
SelfUpdateResult StartSelfReplacement(RunReporter& reporter, http::HttpClient* client,
                                      const std::string& base, const std::string& exe,
                                      const std::string& announced);

}  // namespace norv

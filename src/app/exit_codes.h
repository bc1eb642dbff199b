#pragma once
// What the process tells a script by its exit code, where no rule of the window fixes it
// (batch switches, the console view, -update without a display). The window with a display
// always ends with 0 after a failed version query or update, as it always has.
#include "client/sync_run.h"

namespace norv {

enum ExitCode : int {
  kExitOk = 0,            // done, or nothing to do
  kExitError = 1,         // an unexpected error (a file that cannot be read or written, ...)
  kExitConfig = 2,        // no update address, no updconf.ini, a switch without its value
  kExitUnreachable = 3,   // the server could not be reached or did not answer as asked
  kExitRefused = 4,       // the server's answer was refused (signature, older release, damage)
  kExitIncomplete = 5,    // files did not arrive or could not take their places; nothing changed
  kExitBusy = 6,          // another operation holds the program folder
  kExitCancelled = 7,     // stopped by the user (Ctrl+C)
  kExitNotPublished = 8,  // a publisher switch wrote nothing (no version, no release root, ...)
};

inline int ExitCodeOf(RunResult result) {
  switch (result) {
    case RunResult::kDone: return kExitOk;
    case RunResult::kFailed: return kExitError;
    case RunResult::kConfig: return kExitConfig;
    case RunResult::kUnreachable: return kExitUnreachable;
    case RunResult::kRefused: return kExitRefused;
    case RunResult::kIncomplete: return kExitIncomplete;
    case RunResult::kCancelled: return kExitCancelled;
  }
  return kExitError;
}

}  // namespace norv

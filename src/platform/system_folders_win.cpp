/*
 * Gives a constant answer, so callers need no platform check.
 */
#include "platform/system_folders.h"

namespace norv::platform {

bool IsSharedProgramFolder(const std::string&) { return false; }

}  // namespace norv::platform

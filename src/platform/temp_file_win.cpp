#include "platform/temp_file.h"

#include "platform/win_util.h"

namespace norv::platform {

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace norv::platform

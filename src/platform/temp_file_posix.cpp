#include "platform/temp_file.h"

#include <unistd.h>

namespace norv::platform {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace norv::platform

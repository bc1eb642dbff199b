#include "platform/temp_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace norv::platform {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

bool ProcessIsRunning(unsigned long pid) {
  // EPERM: it runs, as another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace norv::platform

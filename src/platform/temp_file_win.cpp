/*
 * Answers questions about processes from the kernel's own objects.
 */
#include "platform/temp_file.h"

#include "platform/win_util.h"

namespace norv::platform {

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessIsRunning(unsigned long pid) {
  const Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  // An ended process may still open while handles to it remain; only an unsignalled one is
  // running.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace norv::platform

#include "platform/temp_file.h"

#include "platform/win_util.h"

namespace norv::platform {

// The user's temporary folder is the user's own on Windows; the new folder inherits that.
bool MakePrivateDirectory(const std::string& path) {
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
}

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace norv::platform

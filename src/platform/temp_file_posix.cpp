#include "platform/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace norv::platform {

bool MakePrivateDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace norv::platform

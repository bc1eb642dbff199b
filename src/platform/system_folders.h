#pragma once
// Folders that hold the programs of the whole system rather than one program.
#include <string>

namespace norv::platform {

// True for the system's shared folders of executables (POSIX: /usr/bin/, /usr/local/bin/,
// ...), where a package manager installs programs. `folder` ends in the separator. An
// updater started from there must not take the folder for its program folder. Always false
// on Windows, where programs live in folders of their own.
bool IsSharedProgramFolder(const std::string& folder);

}  // namespace norv::platform

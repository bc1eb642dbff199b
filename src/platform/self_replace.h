#pragma once
// The script that replaces the running updater after it has ended: autoupdate.sh on
// POSIX, autoupdate.bat (OEM code page) on Windows.
#include <string>

namespace norv::platform {

// File name of the script in the temporary folder.
std::string SelfReplaceScriptName();

// The script's exact bytes: wait five seconds, put `new_copy` in place of `target`,
// start `target` with /MAX, delete `script` itself (POSIX: the copy too; the Windows batch
// file leaves it in the temporary folder).
std::string SelfReplaceScript(const std::string& new_copy, const std::string& target,
                              const std::string& script);

}  // namespace norv::platform

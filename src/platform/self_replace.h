#pragma once
// The script that replaces the running updater after it has ended: autoupdate.sh on
// POSIX, autoupdate.bat (OEM code page) on Windows.
#include <string>

namespace norv::platform {

// File name of the script in the temporary folder.
std::string SelfReplaceScriptName();

// The script's exact bytes: put `new_copy` in place of `target` once the old updater
// (process `waited_pid`) has ended, start `target` with /MAX, delete `script` itself.
// POSIX waits five seconds and removes the copy too. The Windows batch file waits for the
// process and for the copy to succeed, trying for a minute; it starts `target` only after a
// copy that succeeded, and otherwise says why in its console window and starts nothing. It
// leaves the copy in the temporary folder.
std::string SelfReplaceScript(const std::string& new_copy, const std::string& target,
                              const std::string& script, unsigned long waited_pid);

}  // namespace norv::platform

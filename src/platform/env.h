#pragma once
#include <optional>
#include <string>

namespace norv::platform {

std::optional<std::string> GetEnv(const std::string& name);

// The temporary folder, no trailing separator: TMPDIR or /tmp on POSIX, %TMP% on Windows.
std::string TempDirectory();

// Expands %NAME% references from the environment. A reference to an undefined variable
// stays as it is. On POSIX the names TMP and TEMP (any letter case) name the temporary
// folder when no variable of that exact name is set. The result is cut to 255 characters
// (the Windows buffer of 256 with its terminator).
std::string ExpandEnvironment(const std::string& text);

// The user's own folder for the program's state (run log, digest cache), ending in the
// separator: $XDG_STATE_HOME/UpdateNorv/ or ~/.local/state/UpdateNorv/ on POSIX,
// %LOCALAPPDATA%\UpdateNorv\ on Windows. Not created here; empty when it cannot be told.
std::string UserStateFolder();

}  // namespace norv::platform

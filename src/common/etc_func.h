#pragma once
// File system helpers of the publisher tools and the update client.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "platform/file_identity.h"

// FileVersion string of an executable, or empty.
std::string GetFileVersion(const std::string& file_name);

namespace norv {
// Called once per listed entry, so that the window can handle its pending messages.
using ProcessMessagesHook = std::function<void()>;
}  // namespace norv

// Appends every entry below `folder` to `list`, depth first, each folder entry (ending in
// the path separator) directly before its content. `mask` empty means "*.*". Links to
// folders are listed but not descended into; a folder that cannot be read adds nothing.
// Entries that are neither files nor folders (FIFOs, sockets, devices) are left out and
// reported on stderr.
void FindFilesRecursive(std::string folder, const std::string& mask, std::vector<std::string>& list,
                        const norv::ProcessMessagesHook& process_messages = {});

namespace norv {
// One entry of a listing with what the listing's look at it told: the size where known
// (-1 otherwise), and a file's facts where that one look tells them all (POSIX).
struct ListedEntry {
  std::string path;
  int64_t size = -1;
  std::optional<platform::FileFacts> facts;
};
// In blocks: a long listing grows without a second copy of itself.
using Listing = std::deque<ListedEntry>;
}  // namespace norv

// The same listing, each file looked at once, relative to its open folder, on the way; the
// paths are relative to `folder` (a long listing holds no copies of the folder's own path).
void FindFilesRecursive(std::string folder, const std::string& mask, norv::Listing& list,
                        const norv::ProcessMessagesHook& process_messages = {});

// Expands %NAME% references ("%tmp%" gives the temporary folder).
std::string ExpandEnvVars(const std::string& text);

// Makes `folder` and every missing folder above it; true when it exists afterwards.
bool ForceDirectories(const std::string& folder);

// Size in bytes (64-bit), -1 when the file cannot be opened, 0 for an empty file.
int64_t FileSizeOf(const std::string& file_name);

// --- Paths ---------------------------------------------------------------------------

namespace norv {

// Full path of the running updater. Tests may point it elsewhere (empty restores it).
std::string ParamStr0();
void SetProgramPathForTesting(const std::string& path);

// The program folder: the folder of the running executable, ending in the separator.
std::string ProgramFolder();

}  // namespace norv

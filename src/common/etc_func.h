#pragma once
// File system helpers of the publisher tools and the update client.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  uint64_t path_at = 0;  // in the listing's text of paths
  uint32_t path_size = 0;
  int64_t size = -1;
  std::optional<platform::FileFacts> facts;
};

// The entries of a listing in blocks, their paths in one text: a long listing costs little
// more than its names, and grows without a second copy of itself.
class Listing {
 public:
  void Add(std::string_view path, int64_t size, const std::optional<platform::FileFacts>& facts);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ListedEntry& operator[](size_t i) const { return entries_[i]; }
  std::string_view Path(size_t i) const { return Path(entries_[i]); }
  std::string_view Path(const ListedEntry& e) const { return std::string_view(text_).substr(e.path_at, e.path_size); }
  // Keeps the entries that `keep` takes, in their order.
  void KeepOnly(const std::function<bool(size_t index)>& keep);
  // The first entry goes (its path's text stays until the listing goes).
  void PopFront() { entries_.pop_front(); }

 private:
  std::string text_;
  std::deque<ListedEntry> entries_;
};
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

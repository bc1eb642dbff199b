/*
 * Walks folders into listings by mask, makes chains of folders and tells where the program runs
 * from. Both FindFilesRecursive forms end their folder with the separator and hand ListFolder a
 * callback, which it calls for each accepted entry while it recurses. One form collects full
 * paths; the other cuts off the starting folder and fills a Listing, whose entries refer by offset
 * to one shared text. ProgramFolder builds on ParamStr0, which prefers the path set for tests.
 */
#include "common/etc_func.h"

#include "common/manifest_names.h"
#include "base/ascii.h"
#include "platform/env.h"
#include "platform/file_version.h"
#include "platform/fs.h"

namespace {

std::string& ProgramPathOverride() {
  static std::string path;
  return path;
}

// Wildcards as the Windows folder enumeration reads them: "*" any run of characters,
// "?" one character, letters compared ignoring case. A mask ending in ".*" also matches a
// name without any dot ("*.*" matches every name).
bool WildcardMatch(const char* mask, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    // A "*" in the mask must not be compared as a plain character, or a name that itself holds "*"
    // would use up the wildcard.
    if (*mask == '?' || (*mask && *mask != '*' && norv::AsciiToUpper(*mask) == norv::AsciiToUpper(*name))) {
      ++mask;
      ++name;
    } else if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (star) {
      // Lets the latest "*" swallow one more character and tries again. With "*.dll" and
      // "a.b.dll", the first dot matches but "b" is not "d", so the search resumes at "b.dll" and
      // succeeds at the second dot.
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  // The name is used up here. A remaining ".*" still counts, so "readme.*" takes "readme".
  return *mask == '\0' || (mask[0] == '.' && mask[1] == '*' && mask[2] == '\0');
}

bool MaskMatches(const std::string& mask, const std::string& name) {
  if (mask == "*" || mask == "*.*") return true;
  return WildcardMatch(mask.c_str(), name.c_str());
}

// `add` takes each listed path with the entry it was made from.
using AddEntry = std::function<void(std::string path, const norv::platform::DirEntry& entry)>;

void ListFolder(const std::string& folder, const std::string& mask, const AddEntry& add, bool facts,
                const norv::ProcessMessagesHook& process_messages) {
  const char sep = norv::platform::PathDelim();
  // Entries are handled while the folder's enumeration stays open, one level per folder.
  norv::platform::EnumerateDirectory(
      folder,
      [&](const norv::platform::DirEntry& entry) {
        // A folder whose name misses the mask is skipped with all its content, since the descent
        // comes after this test.
        if (!MaskMatches(mask, entry.name)) return;
        if (process_messages) process_messages();
        if (entry.is_special) {
          // A FIFO or a device would block or never end whoever opens it: not listed at all.
          norv::ReportLeftOutOfManifest(folder + entry.name, norv::LeftOutReason::kSpecial);
        } else if (entry.is_dir) {
          const std::string sub = folder + entry.name + sep;
          add(sub, entry);
          ListFolder(sub, mask, add, facts, process_messages);
        } else if (entry.is_link && entry.link_to_dir) {
          // Listed as the folder it points to, but never entered: a link may lead back up.
          add(folder + entry.name + sep, entry);
        } else {
          add(folder + entry.name, entry);
        }
      },
      facts);
}

}  // namespace

std::string GetFileVersion(const std::string& file_name) {
  return norv::platform::ReadFileVersion(file_name);
}

void FindFilesRecursive(std::string folder, const std::string& mask, std::vector<std::string>& list,
                        const norv::ProcessMessagesHook& process_messages) {
  const char sep = norv::platform::PathDelim();
  if (folder.empty() || folder.back() != sep) folder += sep;
  ListFolder(
      folder, mask.empty() ? "*.*" : mask,
      [&](std::string path, const norv::platform::DirEntry&) { list.push_back(std::move(path)); }, false,
      process_messages);
}

void FindFilesRecursive(std::string folder, const std::string& mask, norv::Listing& list,
                        const norv::ProcessMessagesHook& process_messages) {
  const char sep = norv::platform::PathDelim();
  if (folder.empty() || folder.back() != sep) folder += sep;
  ListFolder(
      folder, mask.empty() ? "*.*" : mask,
      [&](std::string path, const norv::platform::DirEntry& entry) {
        // Every path begins with `folder`, separator included, so the cut leaves "lib/x" of
        // "/opt/app/lib/x" when `folder` is "/opt/app/".
        list.Add(std::string_view(path).substr(folder.size()), entry.size, entry.facts);
      },
      true, process_messages);
}

void norv::Listing::Add(std::string_view path, int64_t size, const std::optional<platform::FileFacts>& facts) {
  ListedEntry& e = entries_.emplace_back();
  // The offset is taken before the path is appended below. Offsets stay right when the text grows
  // and moves; pointers into it would not.
  e.path_at = text_.size();
  e.path_size = static_cast<uint32_t>(path.size());
  e.size = size;
  e.facts = facts;
  text_ += path;
}

// Compacts in place: `kept` never passes `i`, so `keep` still finds entry `i` unmoved when asked
// about it. Keeping 0 and 2 of three entries copies 2 over 1 and cuts the length to two. The
// dropped paths remain in the text.
void norv::Listing::KeepOnly(const std::function<bool(size_t index)>& keep) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (keep(i)) entries_[kept++] = entries_[i];
  entries_.resize(kept);
  entries_.shrink_to_fit();
}

std::string ExpandEnvVars(const std::string& text) {
  return norv::platform::ExpandEnvironment(text);
}

bool ForceDirectories(const std::string& folder) {
  if (norv::platform::DirectoryExists(folder)) return true;
  const char sep = norv::platform::PathDelim();
  std::string path = folder;
  while (!path.empty() && path.back() == sep) path.pop_back();
  const size_t cut = path.find_last_of(sep);
  // Parents come first: for "/a/b/c/" the cut is at 4 and the call gets "/a/b/". A cut at 0 means
  // that only the root lies above, which ends the recursion. The result is ignored because the
  // last check below decides.
  if (cut != std::string::npos && cut > 0) ForceDirectories(path.substr(0, cut + 1));
  norv::platform::MakeDirectory(path);
  return norv::platform::DirectoryExists(folder);
}

int64_t FileSizeOf(const std::string& file_name) { return norv::platform::FileSize(file_name); }

std::string norv::ParamStr0() {
  const std::string& forced = ProgramPathOverride();
  return forced.empty() ? norv::platform::ExecutablePath() : forced;
}

void norv::SetProgramPathForTesting(const std::string& path) { ProgramPathOverride() = path; }

std::string norv::ProgramFolder() {
  const char sep = norv::platform::PathDelim();
  std::string folder = norv::ExtractFilePath(norv::ParamStr0());
  // A program path without a folder part falls back to the current directory.
  if (folder.empty()) folder = norv::platform::CurrentDirectory();
  if (folder.empty() || folder.back() != sep) folder += sep;
  return folder;
}


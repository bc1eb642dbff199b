/*
 * Keeps one version per address in a small text file: each call reads the whole file into a map,
 * and a higher version rewrites it whole, so no state is held between calls except the path.
 */
#include "client/release_memory.h"

#include <map>

#include "base/ascii.h"
#include "common/etc_func.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

constexpr uint64_t kMaxMemoryBytes = uint64_t{1} << 20;

// "<url>\t<version>" lines.
std::map<std::string, std::string> Read(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::string text;
  try {
    text = platform::ReadWholeFile(path, kMaxMemoryBytes);
  } catch (const platform::SystemError&) {
    return entries;
  }
  for (const std::string& line : SplitText(text, '\n')) {
    // Splits at the last tab, so "u\t1.2" gives u and 1.2; a line with no tab or nothing before it
    // is skipped, and a repeated address takes its later line.
    const size_t tab = line.rfind('\t');
    if (tab != std::string::npos && tab > 0) entries[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return entries;
}

}  // namespace

ReleaseMemory::ReleaseMemory(std::string state_folder)
    : path_(state_folder.empty() ? "" : state_folder + "releases.txt") {}

std::string ReleaseMemory::Highest(const std::string& url) const {
  if (path_.empty()) return {};
  const auto entries = Read(path_);
  const auto found = entries.find(url);
  return found == entries.end() ? std::string() : found->second;
}

void ReleaseMemory::Remember(const std::string& url, const std::string& version) const {
  if (path_.empty() || version.empty() || url.find_first_of("\t\n") != std::string::npos) return;
  auto entries = Read(path_);
  // A reference into the map: a new address starts as "", and assigning here changes what is
  // written below.
  std::string& kept = entries[url];
  if (!kept.empty() && CompareVersions(version, kept) <= 0) return;
  kept = version;
  std::string text;
  for (const auto& [address, highest] : entries) text += address + "\t" + highest + "\n";
  try {
    ForceDirectories(ExtractFilePath(path_));
    const std::string temporary = path_ + ".tmp";
    // A write that throws skips the removal, leaving the old file in place.
    platform::WriteWholeFile(temporary, text);
    platform::RemoveFile(path_);
    platform::MoveFileNoReplace(temporary, path_);
  } catch (const platform::SystemError&) {
  }
}

}  // namespace norv

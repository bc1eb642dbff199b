/*
 * Decides which names may pass between the disk, a manifest and a URL, and reads manifest sizes.
 * NameFitsManifest judges names from the disk, IsSafeWireName those from a manifest.
 * ClientCanHoldName joins both, then checks each level against the file system's limits and the
 * names the run keeps for itself. Those names are built and recognised here from the same prefix
 * and suffix, so the two sides must change together.
 */
#include "common/manifest_names.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "base/ascii.h"
#include "base/system_files.h"
#include "common/paths.h"
#include "platform/contained_folder.h"
#include "platform/fs.h"
#include "xml/xml_chars.h"

namespace norv {

bool NameFitsManifest(const std::string& native_relative) {
  for (char c : native_relative) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative where char is signed and pass
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '\\' && norv::platform::PathDelim() != '\\') return false;
  }
  // A reader trims blanks (and every character up to code 32) from both ends of a value.
  if (!native_relative.empty() && (native_relative.front() == ' ' || native_relative.back() == ' '))
    return false;
  return norv::xml::IsXmlText(native_relative);
}

void ReportLeftOutOfManifest(const std::string& path, LeftOutReason reason) {
  const char* why = reason == LeftOutReason::kName ? "имя нельзя записать без искажений"
                                                   : "это не файл и не папка";
  std::fprintf(stderr, "%s: пропущено, %s: %s\n", norv::kManifestFileName, why, path.c_str());
}

bool IsSafeWireName(const std::string& wire_name, bool folder) {
  if (wire_name.empty() || wire_name.find('\0') != std::string::npos) return false;
  if (wire_name.front() == '\\' || wire_name.front() == '/') return false;  // absolute or UNC
  if (wire_name.find(':') != std::string::npos) return false;             // drive letter, stream
  std::string_view rest = wire_name;
  if (folder) {
    if (rest.back() != '\\') return false;
    // The closing separator goes first, or the split below would see an empty last level and
    // refuse every folder.
    rest.remove_suffix(1);
  }
  // Every level, split on both separators: one of them is the OS's own.
  size_t start = 0;
  for (;;) {
    size_t end = rest.find_first_of("\\/", start);
    std::string_view level = rest.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty level comes from a doubled or trailing separator. "a\..\b" passes "a" and is
    // refused at "..".
    if (level.empty() || level == "." || level == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {
constexpr char kStagingPrefix[] = ".~nv";
constexpr char kPartialSuffix[] = ".part";
}  // namespace

std::string StagingFileName(unsigned number) { return kStagingPrefix + std::to_string(number); }

bool IsStagingFileName(const std::string& file_name) {
  const size_t prefix = sizeof kStagingPrefix - 1;
  // At least one digit must follow the prefix, so ".~nv" alone is no staging name.
  if (file_name.size() <= prefix || file_name.compare(0, prefix, kStagingPrefix) != 0)
    return false;
  for (size_t i = prefix; i < file_name.size(); ++i)
    if (file_name[i] < '0' || file_name[i] > '9') return false;
  return true;
}

std::string PartialRecordName(const std::string& staging_file_name) {
  return staging_file_name + kPartialSuffix;
}

bool IsPartialRecordName(const std::string& file_name) {
  const size_t suffix = sizeof kPartialSuffix - 1;
  return file_name.size() > suffix && file_name.compare(file_name.size() - suffix, suffix, kPartialSuffix) == 0 &&
         IsStagingFileName(file_name.substr(0, file_name.size() - suffix));
}

bool IsRunFileName(const std::string& file_name) {
  // The journal and lock names share the staging prefix but go on with letters, which
  // IsStagingFileName refuses, so they are compared separately.
  return IsStagingFileName(file_name) || IsPartialRecordName(file_name) || file_name == kSwitchJournalName || file_name == kFolderLockName;
}

bool ClientCanHoldName(const std::string& wire_name, bool folder) {
  if (!IsSafeWireName(wire_name, folder)) return false;
  const std::string name = folder ? wire_name.substr(0, wire_name.size() - 1) : wire_name;
  const std::string native = FromWireName(name);
  // The name must survive the trip to the native form and back unchanged, or this client would
  // list the file under another name than the server's.
  if (ToWireName(native) != name || !NameFitsManifest(native)) return false;
  for (size_t start = 0;;) {
    const size_t end = name.find('\\', start);
    const std::string level = name.substr(start, end == std::string::npos ? end : end - start);
    // Every level is tested, not just the last, so a folder cannot bear a run file's name either.
    if (!norv::platform::LevelFitsFileSystem(level) || IsRunFileName(level)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Turns "data\my file#1.txt" into "data/my%20file%231.txt". "%" is encoded as well, so text that
// is already encoded gets encoded twice: "%20" becomes "%2520".
std::string EncodeUrlPath(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '/') {
      out += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += norv::HexDigit(c >> 4);
      out += norv::HexDigit(c);
    }
  }
  return out;
}

bool ParseManifestSize(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Tested before multiplying, because signed overflow is undefined. The largest `v` let through
    // is 922337203685477579, which with a final 9 gives 9223372036854775799, still within int64_t.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  // Written only on success; a refused text leaves the caller's value alone.
  value = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace norv

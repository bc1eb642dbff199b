#pragma once
// Relative names as manifests carry them ("\" between levels) and as they meet the disk
// and the server's addresses.
#include <cstdint>
#include <string>

namespace norv {

// True when a relative name from the disk (OS separators) can be written into a manifest
// and read back as the same name: UTF-8 of characters that XML allows, no control
// characters, no blank at either end (readers trim it), and on POSIX no "\" (which the
// manifest uses between levels).
bool NameFitsManifest(const std::string& native_relative);

enum class LeftOutReason {
  kName,     // NameFitsManifest refused the name
  kSpecial,  // neither a regular file nor a folder (a FIFO, socket or device)
};
// Tells the publisher on stderr that the entry `path` of the listing is not in the manifest,
// and why.
void ReportLeftOutOfManifest(const std::string& path, LeftOutReason reason);

// True when a relative name from a server manifest ("\" between levels) stays inside the
// program folder: not empty, no NUL, not absolute, no drive letter or UNC prefix, no "."
// or ".." level, no empty level. `folder` names end in "\"; file names do not.
bool IsSafeWireName(const std::string& wire_name, bool folder);

// True when this client can hold a file (or, with `folder`, a folder: ending in "\") of
// the server under exactly this name, so that its own manifest lists it back the same:
// a safe name (IsSafeWireName) that the manifest generator here would write, every level
// of which this system's file systems take unchanged, and none of which is a temporary
// download name of the run. A server name can thus never address a temporary file.
bool ClientCanHoldName(const std::string& wire_name, bool folder);

// Temporary download names: ".~nv" and a number. Short, so that they fit beside any name
// a folder can hold; never a name the publisher would ship.
std::string StagingFileName(unsigned number);
bool IsStagingFileName(const std::string& file_name);
// The record beside a temporary download that a cut transfer left part-way (".~nv12.part"
// for ".~nv12"): where it came from and how much of it holds, for the transfer that
// continues it.
std::string PartialRecordName(const std::string& staging_file_name);
bool IsPartialRecordName(const std::string& file_name);
// The journal of a switch between releases, in the program folder's root.
inline constexpr const char* kSwitchJournalName = ".~nvj";
// The lock that one operation at a time holds on the program folder, in its root.
inline constexpr const char* kFolderLockName = ".~nvlock";
// The files an update keeps in the program folder for itself (temporary downloads and their
// records, the journal, the lock): never listed in a client's manifest, never a name the server may use.
bool IsRunFileName(const std::string& file_name);

// The SIZE of a manifest entry: a whole number (sign allowed) that fits 64 bits.
bool ParseManifestSize(const std::string& text, int64_t& value);

// Percent-encodes what a URL path cannot carry (blanks, "#", "%", "?", non-ASCII bytes,
// ...) in each level; "\" and "/" between levels become "/".
std::string EncodeUrlPath(const std::string& text);

}  // namespace norv

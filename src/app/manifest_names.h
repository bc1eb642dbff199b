#pragma once
// Relative names as manifests carry them ("\" between levels) and as they meet the disk
// and the server's addresses.
#include <string>

// True when a relative name from the disk (OS separators) can be written into a manifest
// and read back as the same name: valid UTF-8, no control characters, and on POSIX no "\"
// (which the manifest uses between levels).
bool NameFitsManifest(const std::string& native_relative);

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

// Percent-encodes what a URL path cannot carry (blanks, "#", "%", "?", non-ASCII bytes,
// ...) in each level; "\" and "/" between levels become "/".
std::string EncodeUrlPath(const std::string& text);

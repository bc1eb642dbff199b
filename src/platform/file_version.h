#pragma once
#include <string>

namespace norv::platform {

// The FileVersion string of an executable's version resource, looked up under the first
// Translation entry; empty when any piece is missing. Windows: the system's version API.
// POSIX: the portable PE reader, and for ELF files the version that our own build embeds
// in its ".norv_version" section.
std::string ReadFileVersion(const std::string& path);

}  // namespace norv::platform

#pragma once
// Portable reader of the version resource of a PE image (PE32 and PE32+), so that a
// publisher on any OS can read the version of a Windows application.
#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::platform {

// FileVersion under the block that the first "\VarFileInfo\Translation" entry names,
// converted to UTF-8; empty for anything missing, corrupt or out of bounds. Never reads
// outside [data, data + size) and never loops without bound.
std::string PeFileVersion(const uint8_t* data, size_t size);

// The string that our own build embeds in the ELF section ".norv_version"; empty when absent.
std::string ElfEmbeddedVersion(const uint8_t* data, size_t size);

}  // namespace norv::platform

#pragma once
// Paths as either system writes them, and relative names as manifests carry them.
#include <string>

namespace norv {

// How a system writes its paths: POSIX has "/" alone; Windows has "\\" and ends a drive part
// in ":" ("C:name"). The helpers below take it as a parameter so that either system's rules
// can be tested on the other.
enum class PathStyle { kPosix, kWindows };
PathStyle NativePathStyle();
char Separator(PathStyle style);

// Folder part of a path including its trailing separator ("" when there is none).
std::string ExtractFilePath(const std::string& path,
                            PathStyle style = NativePathStyle());
std::string ExtractFileName(const std::string& path,
                            PathStyle style = NativePathStyle());
// Relative names inside manifests always use "\" between levels (the wire form); on disk
// the OS separator is used. Identity on Windows.
std::string ToWireName(const std::string& native_relative,
                       PathStyle style = NativePathStyle());
std::string FromWireName(const std::string& wire_name,
                         PathStyle style = NativePathStyle());

}  // namespace norv

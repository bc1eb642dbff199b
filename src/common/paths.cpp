/*
 * Splits paths and converts relative names by plain character scans, without touching the disk.
 * Both Extract functions cut at the one index NameStart finds, so folder part plus name gives back
 * the input.
 */
#include "common/paths.h"

#include "platform/fs.h"

namespace {

bool IsPathSeparator(char c, norv::PathStyle style) {
  if (style == norv::PathStyle::kPosix) return c == '/';
  // Windows paths may also end their drive part in ':' ("C:name").
  return c == '\\' || c == ':';
}

// Scans back from the end and stops just past the last separator: under Windows rules "C:name"
// gives 2. A path without a separator gives 0, and one ending in a separator gives its full size,
// so its name is empty.
size_t NameStart(const std::string& path, norv::PathStyle style) {
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1], style)) --i;
  return i;
}

std::string ReplaceAll(std::string text, char from, char to) {
  if (from == to) return text;
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

}  // namespace

namespace norv {

PathStyle NativePathStyle() {
  return platform::PathDelim() == '\\' ? PathStyle::kWindows : PathStyle::kPosix;
}

char Separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

}  // namespace norv

std::string norv::ExtractFilePath(const std::string& path, norv::PathStyle style) {
  return path.substr(0, NameStart(path, style));
}

std::string norv::ExtractFileName(const std::string& path, norv::PathStyle style) {
  return path.substr(NameStart(path, style));
}

std::string norv::ToWireName(const std::string& native_relative, norv::PathStyle style) {
  return ReplaceAll(native_relative, norv::Separator(style), '\\');
}

std::string norv::FromWireName(const std::string& wire_name, norv::PathStyle style) {
  return ReplaceAll(wire_name, '\\', norv::Separator(style));
}

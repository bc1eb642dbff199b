#include "platform/env.h"

#include <cstdlib>

namespace norv::platform {

namespace {

// The Windows expansion buffer holds 256 characters with the terminator.
constexpr size_t kMaxExpanded = 255;

bool IsTempName(const std::string& name) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return upper == "TMP" || upper == "TEMP";
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t end = limit;
  // A sequence has at most 3 continuation bytes; stray ones in invalid text are cut as bytes.
  for (int steps = 0; steps < 3 && end > 0 && continuation(end); ++steps) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0xC0) end = limit;  // no lead byte there
  text.resize(end);
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string TempDirectory() {
  std::string dir = GetEnv("TMPDIR").value_or("");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/tmp" : dir;
}

std::string UserStateFolder() {
  std::string base = GetEnv("XDG_STATE_HOME").value_or("");
  // A relative value is invalid by the base-directory rules and is ignored.
  if (base.empty() || base[0] != '/') {
    const std::string home = GetEnv("HOME").value_or("");
    if (home.empty() || home[0] != '/') return {};
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/UpdateNorv/";
}

std::string ExpandEnvironment(const std::string& text) {
  // As ExpandEnvironmentStrings does it: "%NAME%" with NAME defined is replaced; otherwise
  // the "%" is copied as text and scanning goes on right after it.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const size_t close = text.find('%', i + 1);
    if (close != std::string::npos && close > i + 1) {
      const std::string name = text.substr(i + 1, close - i - 1);
      std::optional<std::string> value = GetEnv(name);
      if (!value && IsTempName(name)) value = TempDirectory();
      if (value) {
        out += *value;
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  CutUtf8(out, kMaxExpanded);
  return out;
}

}  // namespace norv::platform

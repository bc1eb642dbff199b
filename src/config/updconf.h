#pragma once
// Reads of updconf.ini, always through the current directory and afresh at every call, so
// that an edit takes effect at the next read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norv {

inline constexpr const char* kDefaultMainFile = "Tamrik.exe";

// A real updconf.ini holds a few lines. A larger file, like anything but a regular file
// (a FIFO, a link to a device), is not read: every value takes its default.
inline constexpr uint64_t kMaxConfigFileSize = uint64_t(1) << 20;

// [update] URL, or "" when the file, the section or the key is missing.
std::string ConfigUpdateUrl();
// [mirrors]: further server folders with the same releases, tried in order when the one
// before fails (no answer, a 5xx, a refused signature); each ends in "/".
std::vector<std::string> ConfigMirrors();
// [update] MainFile, "Tamrik.exe" when missing; an empty value stays empty.
std::string ConfigMainFile();
// [update] PublicKey: the publisher's public key (base64 of its DER SubjectPublicKeyInfo),
// or "" when there is none.
std::string ConfigPublicKey();
// True when updconf.ini names PublicKey but no key is in effect (the line is blank, or it
// stands in a repeated [update] section): that must not switch the checks off.
bool ConfigPublicKeyMeantButMissing();
// What in updconf.ini may not mean what its writer thinks, one message each: a key of
// [update] given more than once (also in a repeated section; the first wins), a blank
// PublicKey.
std::vector<std::string> ConfigWarnings();
// [update] MaxAge: the days a release's signed FRESHNESS.XML may be old (and it must not
// have expired); nullopt when unset or no whole number.
std::optional<int> ConfigMaxAgeDays();
// The values of [excludes] in file order (a key given twice yields its first value twice).
std::vector<std::string> ConfigExcludes();

}  // namespace norv

#pragma once
// The version that names a release: the main application's own, or the one a file beside
// it gives when the application cannot carry one (a script, a program built without it).
#include <string>

namespace norv {

// What the publisher found for the main application at `main_app`.
struct MainVersion {
  std::string version;  // empty when there is none
  std::string why;      // then why, in one clause for "Релиз не создан: ..."
};

// In this order: a PE image's FileVersion, taken as it stands (as Windows shows it); an ELF
// program's ".norv_version" section; for a file with neither, the one line of
// "<main_app>.version". The last two must be digits and dots (a release folder and an
// address are made of them); anything else there is no version, and `why` says what to do.
MainVersion FindMainVersion(const std::string& main_app);

}  // namespace norv

#pragma once
// -help and -version: what the program can be asked for, answered without a window, a
// server or any file.
#include <string>
#include <vector>

namespace norv {

enum class InfoRequest { kNone, kHelp, kVersion };

// -help, -h or -? (with "-" or "/", any letter case) ask for the help, -version for the
// version; the help wins when both are given. Either one wins over every other switch.
InfoRequest FindInfoRequest(const std::vector<std::string>& args);

// The switches, updconf.ini's keys, the environment variables the program reads, and where
// the run log lies (`log_path`; empty when there is none). Without `with_environment` the
// variables are left out, for a message box that must fit on a screen.
std::string HelpText(const std::string& version, const std::string& log_path, bool with_environment = true);

std::string VersionText(const std::string& version);

}  // namespace norv

#pragma once
// The command-line switches: "-NAME" or "/NAME", the name compared ignoring letter case,
// nothing after it.
#include <string>
#include <vector>

namespace norv {

bool FindCmdLineSwitch(const std::vector<std::string>& args, const std::string& name);

// The value of `url`: the argument after the first one that reads "/URL" once its ASCII
// letters are upper-cased; "" when there is none (or "/URL" is the last argument).
std::string UrlSwitchValue(const std::vector<std::string>& args);

}  // namespace norv

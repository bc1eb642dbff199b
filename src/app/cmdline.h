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
// The folder after "-publish" (or "/publish", any letter case); "" when there is none, or
// when what follows is another "-" switch.
std::string PublishSwitchValue(const std::vector<std::string>& args);

// One line for each argument that looks like a switch (starts with "-" or "/") but is none
// of ours, naming the nearest known switch when it looks like a typo of it:
//   "Неизвестный ключ -updte: возможно, имелся в виду -update"
std::vector<std::string> UnknownSwitchWarnings(const std::vector<std::string>& args);

}  // namespace norv

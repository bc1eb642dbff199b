#include "app/cmdline.h"

#include "common/etc_func.h"
#include "base/ascii.h"
#include "platform/text.h"

namespace norv {

bool FindCmdLineSwitch(const std::vector<std::string>& args, const std::string& name) {
  const std::string wanted = norv::platform::UpperCase(name);
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    if (norv::platform::UpperCase(arg.substr(1)) == wanted) return true;
  }
  return false;
}

std::string UrlSwitchValue(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (norv::AsciiToUpper(args[i]) == "/URL") return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return {};
}

}  // namespace norv

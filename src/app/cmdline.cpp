/*
 * Looks switches up in the argument list and warns of mistyped ones. The three lookups scan from
 * the start, stop at the first match and leave the arguments unchanged, so they can be called in
 * any order. UnknownSwitchWarnings goes over the list on its own, steps over the values of url and
 * publish, and uses EditDistance to suggest the nearest known name.
 */
#include "app/cmdline.h"

#include <algorithm>
#include <iterator>

#include "common/etc_func.h"
#include "base/ascii.h"
#include "platform/text.h"

namespace norv {

bool FindCmdLineSwitch(const std::vector<std::string>& args, const std::string& name) {
  const std::string wanted = norv::platform::UpperCase(name);
  for (const std::string& arg : args) {
    // A lone "-" or "/" has no name to compare.
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    if (norv::platform::UpperCase(arg.substr(1)) == wanted) return true;
  }
  return false;
}

std::string UrlSwitchValue(const std::vector<std::string>& args) {
  // "-url" as well: every other switch takes either sign, and the help names both.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = norv::AsciiToUpper(args[i]);
    // Unlike the publish folder, the next argument is taken even when it starts with "-".
    if (arg == "/URL" || arg == "-URL") return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return {};
}

std::string PublishSwitchValue(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = norv::AsciiToUpper(args[i]);
    if (arg != "/PUBLISH" && arg != "-PUBLISH") continue;
    // "-publish -prune": the folder was forgotten, not named "-prune".
    if (i + 1 >= args.size() || args[i + 1].rfind('-', 0) == 0) return {};
    return args[i + 1];
  }
  return {};
}

namespace {

// Letters that must change to turn `a` into `b` (insert, delete, replace, swap two).
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j bytes of b; the extra
  // row and column stand for empty prefixes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two swapped neighbours cost 1 rather than two replacements: "udpate" is 1 from "update".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> UnknownSwitchWarnings(const std::vector<std::string>& args) {
  // A new switch must be added here too, or its use brings a warning.
  static const char* const kKnown[] = {"update", "admin", "genxml", "mkver",   "mkrel", "getver",
                                       "rollback", "renew", "publish", "prune", "url",  "help",
                                       "h",      "?",     "version", "v"};
  std::vector<std::string> warnings;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string name = norv::AsciiToLower(arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1));
    if (name == "url" || name == "publish") {
      if (name == "url" || (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0)) ++i;  // its value is no switch
      continue;
    }
    if (std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown)) continue;
    // A path given as an argument ("/home/...") is no switch at all.
    if (arg[0] == '/' && name.find('/') != std::string::npos) continue;
    std::string nearest;
    size_t best = 3;  // more changes than two: no guess
    for (const char* known : kKnown) {
      const std::string candidate = known;
      // One-letter names lie within two changes of any one- or two-letter typo: "-x" would suggest
      // "-h".
      if (candidate.size() < 3) continue;
      const size_t distance = EditDistance(name, candidate);
      // Strictly less keeps the first of equals: "-mkrer" is 1 from both mkver and mkrel, and
      // mkver is suggested.
      if (distance < best) best = distance, nearest = candidate;
    }
    warnings.push_back("Неизвестный ключ " + arg +
                       (nearest.empty() ? " (список ключей: UpdateNorv -help)" : ": возможно, имелся в виду -" + nearest));
  }
  return warnings;
}

}  // namespace norv

#include "platform/self_replace.h"

namespace norv::platform {

namespace {

// Single quotes keep blanks, double quotes and "$" literal; a single quote inside is
// written as '\''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string SelfReplaceScriptName() { return "autoupdate.sh"; }

// The running file can be replaced by a rename at any time: the wait is only for the old
// updater to be gone before the new one starts.
std::string SelfReplaceScript(const std::string& new_copy, const std::string& target,
                              const std::string& script, unsigned long /*waited_pid*/) {
  const std::string src = ShellQuote(new_copy), dst = ShellQuote(target),
                    staged = ShellQuote(target + ".new"), self = ShellQuote(script);
  // The copy lands beside the target first, so the rename over it is atomic: the target
  // is never seen half written.
  std::string s;
  s += "#!/bin/sh\n";
  s += "sleep 5\n";
  s += "cp -f -- " + src + " " + staged + " && chmod 755 -- " + staged + " && mv -f -- " + staged +
       " " + dst + "\n";
  s += "rm -f -- " + src + "\n";  // the downloaded copy has served
  s += "(" + dst + " /MAX >/dev/null 2>&1 &)\n";
  s += "rm -f -- " + self + "\n";
  return s;
}

}  // namespace norv::platform

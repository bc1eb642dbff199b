#include "platform/self_replace.h"

#include "platform/text.h"

namespace norv::platform {

std::string SelfReplaceScriptName() { return "autoupdate.bat"; }

std::string SelfReplaceScript(const std::string& new_copy, const std::string& target,
                              const std::string& script) {
  std::string text;
  text += "@echo off\r\n";
  text += "TIMEOUT /T 5 /NOBREAK\r\n";
  text += "COPY \"" + new_copy + "\" \"" + target + "\" /Y\r\n";
  // The empty title makes START take the quoted path as the program, so a path with a
  // blank (under "Program Files") still starts.
  text += "START \"\" \"" + target + "\" /MAX\r\n";
  text += "DEL \"" + script + "\" /Q\r\n";
  return (OemCodePageIsUtf8() ? std::string("\xEF\xBB\xBF") : std::string()) + ToOemCodePage(text);
}

}  // namespace norv::platform

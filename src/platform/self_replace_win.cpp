#include "platform/self_replace.h"

#include "platform/text.h"

namespace norv::platform {

namespace {

// Tries, a second apart, for the old updater to end and its file to be free.
constexpr int kTries = 60;

}  // namespace

std::string SelfReplaceScriptName() { return "autoupdate.bat"; }

std::string SelfReplaceScript(const std::string& new_copy, const std::string& target,
                              const std::string& script, unsigned long waited_pid) {
  const std::string src = "\"" + new_copy + "\"", dst = "\"" + target + "\"";
  const std::string pid = std::to_string(waited_pid);
  std::string text;
  text += "@echo off\r\n";
  text += "SET /A norv_tries=0\r\n";
  text += ":wait\r\n";
  text += "SET /A norv_tries+=1\r\n";
  text += "IF NOT EXIST " + src + " GOTO missing\r\n";
  // The old updater still runs: its file cannot be replaced. Where TASKLIST says nothing
  // (Wine), the COPY below fails on the running file and is tried again.
  text += "TASKLIST /FI \"PID eq " + pid + "\" /NH 2>NUL | FIND \" " + pid + " \" >NUL\r\n";
  text += "IF NOT ERRORLEVEL 1 GOTO pause\r\n";
  text += "COPY " + src + " " + dst + " /Y\r\n";
  text += "IF NOT ERRORLEVEL 1 GOTO copied\r\n";
  text += ":pause\r\n";
  text += "IF %norv_tries% GEQ " + std::to_string(kTries) + " GOTO busy\r\n";
  text += "PING -n 2 127.0.0.1 >NUL\r\n";  // TIMEOUT is missing under Wine
  text += "GOTO wait\r\n";
  text += ":copied\r\n";
  // The empty title makes START take the quoted path as the program, so a path with a
  // blank (under "Program Files") still starts.
  text += "START \"\" " + dst + " /MAX\r\n";
  text += "GOTO end\r\n";
  // Nothing is started then: the old updater would ask for the same update again. The
  // window stays until a key is pressed, so that the user reads why.
  text += ":busy\r\n";
  text += "ECHO Не удалось заменить модуль обновления: файл " + dst +
          " занят дольше минуты, новая версия оставлена в " + src + "\r\n";
  text += "PAUSE\r\n";
  text += "GOTO end\r\n";
  text += ":missing\r\n";
  text += "ECHO Не удалось заменить модуль обновления " + dst + ": нет загруженной копии " + src + "\r\n";
  text += "PAUSE\r\n";
  text += ":end\r\n";
  text += "DEL \"" + script + "\" /Q\r\n";
  return (OemCodePageIsUtf8() ? std::string("\xEF\xBB\xBF") : std::string()) + ToOemCodePage(text);
}

}  // namespace norv::platform

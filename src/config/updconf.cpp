/*
 * Answers each question about the update settings by building a reader over the configuration file
 * and asking it for one section. Nothing is kept between calls, but a function that reads more
 * than once shares one reader, so that its answers come from the same state of the file. A missing
 * value takes the default given at the call.
 */
#include "config/updconf.h"

#include "base/ascii.h"
#include "base/system_files.h"
#include "config/ini_file.h"

using norv::config::IniFile;

namespace norv {

namespace {

IniFile Config() { return IniFile(norv::kConfigFileName, kMaxConfigFileSize); }

}  // namespace

std::string ConfigUpdateUrl() { return Config().ReadString("update", "URL", ""); }

std::vector<std::string> ConfigMirrors() {
  const IniFile ini = Config();
  std::vector<std::string> mirrors;
  for (const std::string& key : ini.ReadSection("mirrors")) {
    std::string base = ini.ReadString("mirrors", key, "");
    if (base.empty()) continue;
    // Makes every entry a folder address: "a/b" becomes "a/b/", and one that already ends in "/"
    // stays.
    if (base.back() != '/') base += '/';
    mirrors.push_back(base);
  }
  return mirrors;
}

std::string ConfigMainFile() { return Config().ReadString("update", "MainFile", kDefaultMainFile); }

std::string ConfigPublicKey() { return Config().ReadString("update", "PublicKey", ""); }

std::optional<int> ConfigMaxAgeDays() { return ParseSmallCount(Config().ReadString("update", "MaxAge", "")); }

bool ConfigPublicKeyMeantButMissing() {
  const IniFile ini = Config();
  // CountKey also sees repeated sections, which ReadString does not, so a key that stands only
  // there gives a count above 0 and an empty value, just like a blank line.
  return ini.CountKey("update", "PublicKey") > 0 && ini.ReadString("update", "PublicKey", "").empty();
}

std::vector<std::string> ConfigWarnings() {
  const IniFile ini = Config();
  std::vector<std::string> warnings;
  for (const char* key : {"URL", "MainFile", "PublicKey"}) {
    const int count = ini.CountKey("update", key);
    if (count > 1)
      warnings.push_back(std::string("В ") + kConfigFileName + " ключ " + key + " раздела [update] задан " +
                         std::to_string(count) + " раза: действует только первое значение \"" +
                         ini.ReadString("update", key, "") + "\"");
  }
  for (const std::string& key : ini.ShadowedKeys("update"))
    warnings.push_back(std::string("В ") + kConfigFileName + " раздел [update] повторён: его ключ " + key +
                       " не действует, действует только первый раздел");
  // The default "-" marks a missing key, so only a key that is present and blank equals "".
  if (ini.ReadString("update", "PublicKey", "-") == "")
    warnings.push_back(std::string("В ") + kConfigFileName +
                       " ключ PublicKey раздела [update] пуст: подписи сервера проверить нечем, "
                       "а подписанный выпуск с таким ключом не принимается");
  return warnings;
}

std::vector<std::string> ConfigExcludes() {
  const IniFile ini = Config();
  std::vector<std::string> values;
  for (const std::string& key : ini.ReadSection("excludes")) values.push_back(ini.ReadString("excludes", key, ""));
  return values;
}

}  // namespace norv

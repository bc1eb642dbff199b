#include "app/updconf.h"

#include "config/ini_file.h"

using norv::config::IniFile;

std::string ConfigUpdateUrl() { return IniFile(kConfigFileName).ReadString("update", "URL", ""); }

std::string ConfigMainFile() {
  return IniFile(kConfigFileName).ReadString("update", "MainFile", kDefaultMainFile);
}

std::string ConfigPublicKey() { return IniFile(kConfigFileName).ReadString("update", "PublicKey", ""); }

std::vector<std::string> ConfigExcludes() {
  IniFile ini(kConfigFileName);
  std::vector<std::string> values;
  for (const std::string& key : ini.ReadSection("excludes")) values.push_back(ini.ReadString("excludes", key, ""));
  return values;
}

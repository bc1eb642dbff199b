#include "config/updconf.h"

#include "base/system_files.h"
#include "config/ini_file.h"

using norv::config::IniFile;

namespace norv {

namespace {

IniFile Config() { return IniFile(norv::kConfigFileName, kMaxConfigFileSize); }

}  // namespace

std::string ConfigUpdateUrl() { return Config().ReadString("update", "URL", ""); }

std::string ConfigMainFile() { return Config().ReadString("update", "MainFile", kDefaultMainFile); }

std::string ConfigPublicKey() { return Config().ReadString("update", "PublicKey", ""); }

std::vector<std::string> ConfigExcludes() {
  const IniFile ini = Config();
  std::vector<std::string> values;
  for (const std::string& key : ini.ReadSection("excludes")) values.push_back(ini.ReadString("excludes", key, ""));
  return values;
}

}  // namespace norv

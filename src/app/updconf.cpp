/*
 * Answers each settings query through a newly constructed IniFile with one shared name and size
 * limit, keeping no state here between calls.
 */
#include "app/updconf.h"

#include "base/system_files.h"
#include "config/ini_file.h"

using norv::config::IniFile;

namespace norv {

namespace {

IniFile Config() { return IniFile(norv::kConfigFileName, norv::kMaxConfigFileSize); }

}  // namespace

std::string norv::ConfigUpdateUrl() { return Config().ReadString("update", "URL", ""); }

std::string norv::ConfigMainFile() { return Config().ReadString("update", "MainFile", norv::kDefaultMainFile); }

std::string norv::ConfigPublicKey() { return Config().ReadString("update", "PublicKey", ""); }

std::vector<std::string> norv::ConfigExcludes() {
  // The same object lists the keys and looks up their values; only the values are returned, in the
  // order ReadSection gives the keys.
  const IniFile ini = Config();
  std::vector<std::string> values;
  for (const std::string& key : ini.ReadSection("excludes")) values.push_back(ini.ReadString("excludes", key, ""));
  return values;
}

}  // namespace norv

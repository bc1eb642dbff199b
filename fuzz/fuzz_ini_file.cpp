// The INI reader: the bytes as updconf.ini, read as the program reads it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ini_file.h"
#include "platform/fs.h"

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    char name[] = "/tmp/norv-fuzz-ini-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchFile();
  norv::platform::WriteWholeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  const norv::config::IniFile ini(path, uint64_t(1) << 20);
  (void)ini.ReadString("update", "URL", "");
  (void)ini.ReadString("UPDATE", "mainfile", "Tamrik.exe");
  for (const std::string& key : ini.ReadSection("excludes")) {
    const std::string value = ini.ReadString("excludes", key, "");
    // A NUL ends every value.
    if (value.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}

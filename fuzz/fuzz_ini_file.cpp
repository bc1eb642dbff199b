// The INI reader: the bytes as updconf.ini, read as the program reads it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ini_file.h"
#include "platform/fs.h"

namespace {

// One scratch file for every input, removed at exit; in memory where the system offers it,
// as a file per input is the slow part.
class ScratchFile {
 public:
  ScratchFile() {
    for (const char* folder : {"/dev/shm", "/tmp"}) {
      std::string name = std::string(folder) + "/norv-fuzz-ini-XXXXXX";
      const int fd = ::mkstemp(name.data());
      if (fd < 0) continue;
      ::close(fd);
      path_ = name;
      return;
    }
    std::abort();
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch;
  const std::string& path = scratch.path();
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

/*
 * Matches the folder against a fixed list by exact spelling, so "/usr/bin" without its final slash
 * is not found.
 */
#include "platform/system_folders.h"

namespace norv::platform {

bool IsSharedProgramFolder(const std::string& folder) {
  for (const char* shared : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/games/", "/usr/local/bin/",
                             "/usr/local/sbin/", "/usr/local/games/"}) {
    if (folder == shared) return true;
  }
  return false;
}

}  // namespace norv::platform

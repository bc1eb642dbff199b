#pragma once
// The facts of a file as one stat call tells them (POSIX only): shared by the file's own
// open and the folder listing, so that both tell the same state the same way.
#include <sys/stat.h>

#include "platform/file_identity.h"

namespace norv::platform {

FileFacts FactsOf(const struct stat& st);

}  // namespace norv::platform

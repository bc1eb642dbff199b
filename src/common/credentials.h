#pragma once
// Addresses may carry a user and a password ("http://user:secret@host/"). Whatever the
// program shows or logs has them replaced by "***".
#include <string>

namespace norv {

// `text` with the user and password part of every address in it replaced by "***".
std::string HideCredentials(std::string text);

}  // namespace norv

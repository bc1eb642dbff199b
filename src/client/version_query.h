#pragma once
// The server's versions, from VERSION.XML in the server folder.
#include <cstdint>
#include <functional>
#include <string>

namespace norv {
namespace http {
class HttpClient;
}


struct ServerVersions {
  std::string current;  // CURRENT_VERSION: the release to install
  std::string updater;  // UPDATE_EXE_VERSION: the updater that goes with it
  // ALLOW_ROLLBACK: the publisher means to take installations back to `current` from a
  // newer release (only worth anything in a signed descriptor).
  bool allow_rollback = false;
  // MANIFEST_SIZE: the bytes of the release's UPDATE.XML; -1 when not told. Signed, it bounds
  // what the client takes in before the list's own signature can be checked.
  int64_t manifest_size = -1;
  // Why the descriptor named no current version ("сервер ответил с кодом 500"); "" otherwise.
  std::string problem;
  // The server folder that gave the descriptor, when it was not the configured one (a mirror).
  std::string served_by;
};

// Asks `base` (the server folder, ending in "/") for its descriptor. Anything but a
// readable descriptor announces nothing (both versions empty). Throws ServerUnreachable
// when no answer came, or when the descriptor fails its signature check (with the
// publisher's key in updconf.ini). `keep_alive` is called while the answer arrives; what it
// throws passes out.
ServerVersions QueryServerVersions(http::HttpClient& client, const std::string& base,
                                   const std::function<void()>& keep_alive);

}  // namespace norv

#pragma once
// How a run of the update engine stops early: the user's close, or a server that could not be
// reached (or whose answer was refused).
#include <stdexcept>
#include <string>

namespace norv {

// The user asked to close the window while a run worked: the run stops at its next safe
// point. Thrown by RunReporter::KeepAlive.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("отменено пользователем") {}
};

// The version query found no server, or a descriptor that failed its signature check, or
// had no address to ask.
class ServerUnreachable : public std::runtime_error {
 public:
  ServerUnreachable(const std::string& reason, bool connection, std::string detail = {},
                    bool configuration = false)
      : std::runtime_error(reason),
        connection_(connection),
        configuration_(configuration),
        detail_(std::move(detail)) {}
  // False when the server answered but what it sent was refused, or was never asked.
  bool connection() const { return connection_; }
  // The configuration gives no address to ask (no updconf.ini, no URL, an empty -url).
  bool configuration() const { return configuration_; }
  // The library's own words on a connection failure, for the run log.
  const std::string& detail() const { return detail_; }

 private:
  bool connection_;
  bool configuration_;
  std::string detail_;
};

}  // namespace norv

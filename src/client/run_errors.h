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
  RunCancelled() : std::runtime_error("cancelled by the user") {}
};

// The version query found no server, or a descriptor that failed its signature check.
class ServerUnreachable : public std::runtime_error {
 public:
  ServerUnreachable(const std::string& reason, bool connection)
      : std::runtime_error(reason), connection_(connection) {}
  // False when the server answered but what it sent was refused.
  bool connection() const { return connection_; }

 private:
  bool connection_;
};

}  // namespace norv

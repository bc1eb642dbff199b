#pragma once
// What the manifest and release tools are given by whoever runs them.
#include <functional>
#include <string>

namespace norv {

struct PublisherContext {
  std::string folder;  // the program folder, ending in the separator
  std::string exe;     // the running updater
  // Called often while a long step works, so that the window can handle its messages.
  std::function<void()> idle;
  // The outcome line of a tool, for the window's log.
  std::function<void(const std::string&)> log;
  // True for an entry that the exclusion list leaves out (the full path, "\" between
  // levels).
  std::function<bool(const std::string&)> excluded;
  // The descriptor allows clients back to this release from a newer one (ALLOW_ROLLBACK).
  bool allow_rollback = false;
};

}  // namespace norv

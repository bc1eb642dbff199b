#pragma once
// Sets an environment variable of this process for one test and puts the old value back.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/win_util.h"

namespace norv::test {

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : name_(name), old_(platform::GetEnv(name)) {
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(platform::Widen(name_).c_str(),
                              value ? platform::Widen(*value).c_str() : nullptr);
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace norv::test

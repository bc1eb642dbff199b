#pragma once
// Sets (or with nullopt removes) an environment variable of this process for one test and
// puts the old value back. scoped_env_posix.cpp / scoped_env_win.cpp.
#include <optional>
#include <string>

namespace norv::test {

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace norv::test

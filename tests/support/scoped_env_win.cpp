/*
 * Saves the variable's old value, then sets the new one; destruction passes the old value to the
 * same Set.
 */
#include <windows.h>

#include "platform/env.h"
#include "platform/win_util.h"
#include "support/scoped_env.h"

namespace norv::test {

namespace {

// A null value pointer deletes the variable.
void Set(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(platform::Widen(name).c_str(), value ? platform::Widen(*value).c_str() : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(platform::GetEnv(name)) {
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

}  // namespace norv::test

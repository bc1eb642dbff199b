/*
 * Reads the variable's old value before replacing it, then restores it on destruction through the
 * same Set.
 */
#include <stdlib.h>

#include "platform/env.h"
#include "support/scoped_env.h"

namespace norv::test {

namespace {

// No value removes the variable, which is not the same as setting it to empty.
void Set(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(platform::GetEnv(name)) {
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

}  // namespace norv::test

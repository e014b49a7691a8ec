/*
 * Saves a variable's old state on a list before each change, which the destructor then replays
 * backwards.
 */
#include "testing/ScopedEnv.h"

#include <cstdlib>

namespace nubrel_testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The empty value removes the variable; Windows keeps no empty ones.
  (void)_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<Setting> settings) {
  for (const Setting& s : settings) set(s.first, s.second);
}

ScopedEnv::~ScopedEnv() {
  // Newest first: for a variable set twice, the entry applied last holds its value from before the
  // first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Copied before apply, as the change may invalidate getenv's pointer.
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  apply(name, value);
  return *this;
}

}  // namespace nubrel_testing

// Environment variables set or unset for a scope: what the library reads at
// start-up, changed for one test. Plain C++ and POSIX, no GoogleTest.
#ifndef NUBREL_TESTING_SCOPEDENV_H
#define NUBREL_TESTING_SCOPEDENV_H

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nubrel_testing {

// Sets (a value) or unsets (std::nullopt, or a null pointer) environment
// variables and restores each to its previous state, in reverse order, on
// destruction. Not thread-safe: setenv is not.
class ScopedEnv {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;
  ScopedEnv(std::initializer_list<Setting> settings = {});
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  // nullptr unsets.
  ScopedEnv(const std::string& name, const char* value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, std::optional<std::string> value);
  ScopedEnv& set(const std::string& name, const char* value) {
    return set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  std::vector<Setting> saved_;
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_SCOPEDENV_H

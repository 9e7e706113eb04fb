#pragma once
// Clears every ZENTU_ variable for one test and puts the environment back
// afterwards: ZENTU_ variables and HOME as they were, and any other variable
// that set() or unset() touched to its value from before the first touch.

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zentu::test {

class EnvGuard {
 public:
  EnvGuard() {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string name = kv.substr(0, eq);
      if (covered(name)) saved_[name] = kv.substr(eq + 1);
    }
    for (const auto& [name, _] : saved_)
      if (name != "HOME") ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    std::vector<std::string> now;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string name = kv.substr(0, eq);
      if (covered(name)) now.push_back(name);
    }
    for (const auto& n : now) ::unsetenv(n.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& [name, value] : touched_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  static bool covered(const std::string& name) { return name.rfind("ZENTU_", 0) == 0 || name == "HOME"; }
  // Keeps the value a variable outside the covered set had before its first change.
  void remember(const std::string& name) {
    if (covered(name) || touched_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    touched_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::string> saved_;
  std::map<std::string, std::optional<std::string>> touched_;
};

}  // namespace zentu::test

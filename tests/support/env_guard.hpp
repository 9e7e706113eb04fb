#pragma once
// Clears every ZENTU_ variable (and HOME when asked) for one test and puts
// the environment back afterwards.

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
      if (name.rfind("ZENTU_", 0) == 0 || name == "HOME") saved_[name] = kv.substr(eq + 1);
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
      if (name.rfind("ZENTU_", 0) == 0 || name == "HOME") now.push_back(name);
    }
    for (const auto& n : now) ::unsetenv(n.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace zentu::test

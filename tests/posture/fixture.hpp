#pragma once
// A workspace and a home directory of real files for the scanner tests, with
// HOME and PATH pointed at them for the length of one test.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zentu::posture::testing {

class ScanFixture {
 public:
  ScanFixture() : ws_(root_.path() / "ws"), home_(root_.path() / "home"), bin_(root_.path() / "bin") {
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    env_.set("HOME", home_.string());
    env_.set("PATH", bin_.string());
  }

  const std::filesystem::path& ws() const { return ws_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }
  // A path outside the workspace and the home directory.
  std::filesystem::path root_file(const std::string& name) const { return root_.path() / name; }
  test::EnvGuard& env() { return env_; }

  // Writes a file, making its folders.
  static void write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static void fifo(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    ::mkfifo(p.c_str(), 0600);
  }
  static void link(const std::filesystem::path& target, const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  test::EnvGuard env_;
  test::TempDir root_{"zentu-posture"};
  std::filesystem::path ws_, home_, bin_;
};

}  // namespace zentu::posture::testing

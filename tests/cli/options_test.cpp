// The option and state-directory rules every tool shares.

#include <gtest/gtest.h>

#include "cli/options.hpp"
#include "support/env_guard.hpp"

namespace zentu::cli {
namespace {

std::vector<std::string> v(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(ToolOptions, ValuesAndSwitches) {
  auto a = v({"check", "--tool", "--json", "--tool=x", "--pin"});
  EXPECT_EQ(flag_value(a, "--tool"), "--json");  // taken as it stands
  EXPECT_EQ(flag_value(a, "check"), "--tool");   // the sub-action word is searched too
  EXPECT_TRUE(has_switch(a, "--json"));
  EXPECT_TRUE(has_switch(a, "--pin"));
  EXPECT_FALSE(has_switch(a, "--to"));
  EXPECT_FALSE(has_switch(a, "x"));
  EXPECT_EQ(flag_value(v({"--workspace"}), "--workspace"), std::nullopt);
}

TEST(ToolStateDir, EnvironmentThenHome) {
  test::EnvGuard env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(client_state_dir(), "/home/u/.zentu");
  env.set("ZENTU_STATE_DIR", "");
  EXPECT_EQ(client_state_dir(), "/home/u/.zentu");  // empty means unset
  env.set("ZENTU_STATE_DIR", "/s");
  EXPECT_EQ(client_state_dir(), "/s");
  env.set("ZENTU_STATE_DIR", "/s\xff");
  EXPECT_EQ(client_state_dir(), "/home/u/.zentu");  // not UTF-8: the default
  env.unset("ZENTU_STATE_DIR");
  env.set("HOME", "  ");
  EXPECT_EQ(client_state_dir(), "./.zentu");
}

}  // namespace
}  // namespace zentu::cli

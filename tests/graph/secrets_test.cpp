#include "graph/secrets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentu::graph {
namespace {

using Names = std::vector<std::string_view>;

struct ScanCase {
  const char* label;
  std::string text;
  Names expected;
};

TEST(ScanSecrets, Table) {
  const std::string pem_rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----";
  const std::vector<ScanCase> cases = {
      {"empty", "", {}},
      {"aws key", "id AKIAIOSFODNN7EXAMPLE here", {kAwsAccessKey}},
      {"aws key followed by more letters", "AKIAIOSFODNN7EXAMPLEXYZ", {kAwsAccessKey}},
      {"aws body with a lower-case letter", "AKIAIOSFODNn7EXAMPLE", {}},
      {"aws too short at the end", "AKIAIOSFODNN7EXAMPL", {}},
      {"aws second occurrence valid", "AKIAshort AKIAIOSFODNN7EXAMPLE", {kAwsAccessKey}},
      {"secret key 19 chars", "sk-" + std::string(19, 'a') + " x", {}},
      {"secret key 20 chars", "sk-" + std::string(20, 'a'), {kApiSecretKey}},
      {"secret key inside a word", "mask-" + std::string(20, 'B'), {kApiSecretKey}},
      {"secret key after a short run", "sk-abc sk-" + std::string(20, '_'), {kApiSecretKey}},
      {"github classic 36", "ghp_" + std::string(36, 'x'), {kGithubToken}},
      {"github classic 35", "ghp_" + std::string(35, 'x'), {}},
      {"github fine-grained 22", "github_pat_" + std::string(22, 'Z'), {kGithubToken}},
      {"github fine-grained 21", "github_pat_" + std::string(21, 'Z'), {}},
      {"slack bot prefix alone", "xoxb-", {kSlackToken}},
      {"slack user prefix", "token xoxp-1", {kSlackToken}},
      {"pem rsa", pem_rsa, {kPemPrivateKey}},
      {"pem plain", "-----BEGIN PRIVATE KEY-----", {kPemPrivateKey}},
      {"pem ec", "-----BEGIN EC PRIVATE KEY-----", {kPemPrivateKey}},
      {"pem encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {kPemPrivateKey}},
      {"pem public key", "-----BEGIN PUBLIC KEY-----", {}},
      {"certificate", "-----BEGIN CERTIFICATE-----", {}},
      {"order is fixed, not by position", "xoxb- then AKIAIOSFODNN7EXAMPLE", {kAwsAccessKey, kSlackToken}},
      {"all five",
       "-----BEGIN PRIVATE KEY----- xoxp- ghp_" + std::string(36, '1') + " sk-" + std::string(20, '2') +
           " AKIA0000000000000000",
       {kAwsAccessKey, kApiSecretKey, kGithubToken, kSlackToken, kPemPrivateKey}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_secrets(c.text), c.expected) << c.label;
}

TEST(ContainsPrefixedToken, CountsOnlyTokenCharactersDirectlyAfterThePrefix) {
  struct Case {
    std::string text;
    std::size_t minimum;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"p-abc", 3, true}, {"p-ab c", 3, false}, {"p-a_-9", 4, true}, {"p-ab.cd", 3, false}, {"p-x p-xyz", 3, true},
      {"", 0, false},     {"p-", 0, true},      {"p-é", 1, false},   {"p-p-p-p-", 6, true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_prefixed_token(c.text, "p-", c.minimum), c.expected) << c.text;
  // An empty prefix is found everywhere and must not loop.
  EXPECT_TRUE(contains_prefixed_token("..ab", "", 2));
  EXPECT_FALSE(contains_prefixed_token("..a.", "", 2));
}

TEST(IsSensitivePath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/.SSH/config", true},
      {"./.env.local", true},
      {"C:\\Users\\u\\.aws\\credentials", true},
      {"notes/secret-plan.md", true},
      {"/home/u/.kube/config", true},
      {"deploy/ID_ED25519.pub", true},
      {"~/.git-credentials", true},
      {"/etc/hosts", false},
      {"environment.txt", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_sensitive_path(path), expected) << path;
}

}  // namespace
}  // namespace zentu::graph

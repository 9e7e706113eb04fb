/*
 * Checks the pieces behind the approve command without a running proxy: the lifetime parser, the
 * JSON body and confirmation line built from a request, the lookup of the control address and
 * token, and the text shown for an HTTP status. The address and token test changes environment
 * variables and files step by step, so each expectation there depends on what the steps before it
 * left behind, and an EnvGuard is held for the length of the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "entry/approve.hpp"
#include "support/env_guard.hpp"

namespace entry = zentu::entry;
namespace fs = std::filesystem;

TEST(ApproveTtl, DecimalWithOptionalPlusElseDefault) {
  // Text that is not a whole decimal gives the default of 300 instead of an error or a half-read
  // number, so "1.5" is not 1. Zero is a value of its own. The last two rows lie on either side of
  // the limit: 18446744073709551615 still fits in 64 bits, one more does not and gives 300.
  struct Case {
    std::optional<std::string> text;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 300},
               {"abc", 300},
               {"-5", 300},
               {"+60", 60},
               {"60", 60},
               {"", 300},
               {"+", 300},
               {"1.5", 300},
               {" 60", 300},
               {"0", 0},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 300}};
  for (const auto& c : cases) EXPECT_EQ(entry::parse_ttl(c.text), c.want) << c.text.value_or("<none>");
}

TEST(ApproveBody, SevenSortedKeysWithNullsForAbsentOptions) {
  entry::ApproveRequest r;
  r.server = "fs";
  r.tool = "write_file";
  r.args_hash = "abc";
  // No ttl was set on the request, yet the body says 300, so the default lives in the request
  // itself. Absent options are written as null, not left out.
  EXPECT_EQ(
      r.to_json(),
      R"({"args_hash":"abc","schema_digest":null,"server":"fs","session":null,"task_id":null,"tool":"write_file","ttl_secs":300})");
  // The lifetime is passed apart from the request, so the caller decides which number is printed.
  EXPECT_EQ(entry::approved_line(r, 300), "approved 'write_file' on 'fs' (args abc) for 300s");
  r.session = "s1";
  r.task_id = "t9";
  r.schema_digest = "sha256:00";
  r.ttl_secs = 60;
  EXPECT_EQ(
      r.to_json(),
      R"({"args_hash":"abc","schema_digest":"sha256:00","server":"fs","session":"s1","task_id":"t9","tool":"write_file","ttl_secs":60})");
  EXPECT_EQ(entry::approved_line(r, 60), "approved 'write_file' on 'fs' (args abc) for 60s in session s1 task t9");
}

TEST(ControlClient, AddressAndTokenSources) {
  zentu::test::EnvGuard env;
  EXPECT_EQ(entry::control_base_url(), "http://127.0.0.1:9090");
  ::setenv("ZENTU_METRICS_ADDR", ":9191", 1);
  EXPECT_EQ(entry::control_address(), "127.0.0.1:9191");
  ::setenv("ZENTU_METRICS_ADDR", "", 1);
  // Set but empty is not the same as unset: the default address does not come back.
  EXPECT_EQ(entry::control_address(), "");
  ::setenv("ZENTU_METRICS_ADDR", "localhost:1", 1);
  EXPECT_EQ(entry::control_base_url(), "http://localhost:1");

  fs::path dir = fs::path(::testing::TempDir()) / ("zentu-approve-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(entry::control_client_token(dir.string()), std::nullopt);  // no file
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the next line reads it.
  std::ofstream(dir / "control.token") << " \n";
  EXPECT_EQ(entry::control_client_token(dir.string()), std::nullopt);  // blank file
  std::ofstream(dir / "control.token") << "  file-token\n";
  EXPECT_EQ(entry::control_client_token(dir.string()), "file-token");
  ::setenv("ZENTU_CONTROL_TOKEN", "   ", 1);
  // A variable of blanks only does not count as a token, so the file is still used.
  EXPECT_EQ(entry::control_client_token(dir.string()), "file-token");
  ::setenv("ZENTU_CONTROL_TOKEN", " env-token ", 1);
  EXPECT_EQ(entry::control_client_token(dir.string()), " env-token ");  // sent as set
  fs::remove_all(dir);
}

TEST(ControlClient, StatusTexts) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {305, "305 Use Proxy"},
      {407, "407 Proxy Authentication Required"},
      {410, "410 Gone"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {425, "425 Too Early"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {506, "506 Variant Also Negotiates"},
      {508, "508 Loop Detected"},
      {510, "510 Not Extended"},
      // Numbers the standards leave unnamed.
      {299, "299"},
      {306, "306"},
      {420, "420"},
      {509, "509"},
      {599, "599"},
      {0, "0"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(entry::status_line_text(status), text);
}

/*
 * Checks both sides of the control token: the guard, which looks at a request's headers and gives
 * either nothing or a finished refusal, and the loader, which reads the token file in the state
 * directory or creates it. The guard is run from a table of header sets, the loader against a real
 * directory whose file is rewritten between calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "control/auth.hpp"
#include "support/headers.hpp"
#include "support/temp_dir.hpp"

using namespace zentu;
using zentu::test::headers;

TEST(ControlAuth, Guard) {
  const std::string tok = "secret-token";
  // Rows with a foreign origin carry the right token and still get 403, so the token does not make
  // up for the origin. An empty origin counts as present. A wrong token header is refused even
  // beside a correct bearer token, while a header of blanks is passed over and the bearer token
  // decides.
  struct Case {
    http::Headers h;
    int status;  // 0: allowed
    // Null means the text is not compared for that row.
    const char* body;
  } cases[] = {
      {headers({{"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://localhost:5173"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "https://127.0.0.1"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://[::1]:9090"}, {"x-zentu-control-token", "secret-token"}}), 0, ""},
      {headers({{"origin", "http://LOCALHOST"}, {"x-zentu-control-token", "secret-token"}}), 403,
       "control API rejects cross-origin requests"},
      {headers({{"origin", "http://localhostx:8080"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "http://192.168.1.5"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "file://"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", "null"}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"origin", ""}, {"x-zentu-control-token", "secret-token"}}), 403, nullptr},
      {headers({{"x-zentu-control-token", "wrong"}, {"authorization", "Bearer secret-token"}}), 401,
       "invalid control token"},
      {headers({{"x-zentu-control-token", "   "}, {"authorization", "Bearer secret-token"}}), 0, ""},
      {headers({{"authorization", "Basic abc"}}), 401,
       "control token required (x-zentu-control-token header); see <state_dir>/control.token"},
      {headers({}), 401, nullptr},
  };
  for (auto& c : cases) {
    auto r = control::auth::require_control_token(tok, c.h);
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST(ControlAuth, TokenFile) {
  namespace fs = std::filesystem;
  zentu::test::TempDir root("zentu-token-test");
  const fs::path dir = root.path() / "nested";
  auto t1 = control::auth::load_or_create_control_token(dir.string());
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->size(), 64u);
  EXPECT_EQ(t1->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir / "control.token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The second call must read the file back; a new token here would lock out clients that hold the
  // first.
  EXPECT_EQ(*control::auth::load_or_create_control_token(dir.string()), *t1);

  std::ofstream(dir / "control.token") << "abc\n   ";
  EXPECT_EQ(*control::auth::load_or_create_control_token(dir.string()), "abc");

  std::ofstream(dir / "control.token", std::ios::trunc) << "";
  // An empty file counts as having no token, so a fresh one is made.
  auto t3 = control::auth::load_or_create_control_token(dir.string());
  ASSERT_TRUE(t3.has_value());
  EXPECT_EQ(t3->size(), 64u);
  EXPECT_NE(*t3, *t1);

  // A state directory that cannot be created is an error, not a crash.
  std::ofstream(dir.parent_path() / "file") << "x";
  // A regular file stands where a directory is needed, so creation fails whatever rights the test
  // runs with.
  auto bad = control::auth::load_or_create_control_token((dir.parent_path() / "file" / "sub").string());
  EXPECT_FALSE(bad.has_value());
}

/*
 * Compares problem responses with their exact JSON text, because the two builders order their
 * members differently: `problem_response` puts the type first, while `problem_json` sorts the
 * names alphabetically.
 */
#include <gtest/gtest.h>

#include "problem/problem.hpp"
#include "proxy/bridge_auth.hpp"

using namespace zentu;

TEST(Problem, BodiesKeepTheirMemberOrder) {
  auto r = problem::problem_response(503, "Recorder Disabled", "flight recorder is disabled");
  EXPECT_EQ(r.status, 503);
  // A second content-type header would slip past `get` alone.
  EXPECT_EQ(r.headers.get_all("content-type").size(), 1u);
  EXPECT_EQ(r.headers.get("content-type"), "application/problem+json");
  EXPECT_EQ(r.body, std::string("{\"type\":\"") + std::string(problem::kProblemTypeUri) +
                        "\",\"title\":\"Recorder Disabled\",\"status\":503,\"detail\":\"flight recorder is "
                        "disabled\"}");

  auto b = proxy::bridge_auth::problem_json(401, "Unauthorized", "Invalid bridge token.");
  EXPECT_EQ(b.body, R"({"detail":"Invalid bridge token.","status":401,"title":"Unauthorized","type":"about:blank"})");

  // Quotes, backslash and newline must come out escaped, while é stays as plain UTF-8.
  auto e = problem::problem_response(400, "Invalid Request", "a \"q\" \\ \n é");
  EXPECT_NE(e.body.find(R"("detail":"a \"q\" \\ \n é")"), std::string::npos) << e.body;
}

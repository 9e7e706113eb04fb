/*
 * Hands hand-built requests to the JSON body and query extractors and checks that each gives
 * either a value or a finished error response. The two reject functions are called directly, as
 * they only turn a reason into a response. The last test drives the same body extractor through a
 * router on a test loop, where the router's own size check also takes part.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "http/extract.hpp"

namespace zentu::http {
namespace {

Request with(std::string content_type, std::string body, std::string target = "/") {
  Request r;
  r.method = "POST";
  r.target = std::move(target);
  // An empty type adds no header at all, so the "" cases test a missing Content-Type, not a blank
  // one.
  if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(HttpExtract, JsonBodyRejections) {
  struct Case {
    std::string content_type, body;
    int status;  // 0: accepted
    std::string text;
  };
  const Case cases[] = {
      {"application/json", R"({"a":1})", 0, ""},
      {"Application/JSON; charset=utf-8", "[]", 0, ""},
      {"application/vnd.api+json", "1", 0, ""},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    auto got = json_body(with(c.content_type, c.body));
    if (c.status == 0) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().body.rfind(c.text, 0), 0u) << got.error().body;
    EXPECT_EQ(got.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // The parser's reason follows the prefix.
  auto bad = json_body(with("application/json", "{"));
  // Taking the reason from the same parser keeps its exact wording out of this test.
  auto reason = json::parse("{");
  ASSERT_FALSE(reason.has_value());
  EXPECT_EQ(bad.error().body, "Failed to parse the request body as JSON: " + reason.error().to_string());
}

TEST(HttpExtract, TypedAndQueryRejectionTexts) {
  auto data = reject_json_data("missing field `model` at line 1 column 2");
  EXPECT_EQ(data.status, 422);
  EXPECT_EQ(data.body,
            "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2");
  auto q = reject_query("invalid digit found in string");
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(q.body, "Failed to deserialize query string: invalid digit found in string");
}

TEST(HttpExtract, QueryPairsDecodeFormEncoding) {
  // An empty piece between two `&` gives no pair, and `d` without `=` gets an empty value. `%2b`
  // ends as a literal plus while a bare `+` becomes a space, and `%zz` is no hex escape, so it
  // stays as written.
  auto got = query_pairs(with("", "", "/x?a=1&b=two+words&c=%41%2b&&d&e=%zz"));
  ASSERT_TRUE(got.has_value());
  QueryPairs want{{"a", "1"}, {"b", "two words"}, {"c", "A+"}, {"d", ""}, {"e", "%zz"}};
  EXPECT_EQ(got.value(), want);
  EXPECT_TRUE(query_pairs(with("", "", "/x")).value().empty());
  // `%ff` is a proper escape, but its byte can never occur in UTF-8, and the whole query is
  // refused.
  auto bad = query_pairs(with("", "", "/x?a=%ff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().body.rfind("Failed to deserialize query string: ", 0), 0u);
}

TEST(HttpExtract, DispatchWithoutASocket) {
  Router r;
  r.route("POST", "/j", [](Request req) -> Task<Response> {
    auto body = json_body(req);
    // The rejection is already a complete Response, so the handler can return it as it is.
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, body.value().dump());
  });
  testing::Loop loop(1);
  auto run = [&](Request req) { return loop.run(r.dispatch(std::move(req))); };
  auto r1 = with("application/json", R"({"b":1,"a":2})", "/j");
  auto ok = run(r1);
  EXPECT_EQ(ok.status, 200);
  // The keys come back sorted, not in the order they were sent.
  EXPECT_EQ(ok.body, R"({"a":2,"b":1})");
  EXPECT_EQ(run(with("text/plain", "{}", "/j")).status, 415);
  // Blanks alone are no JSON and would give 400 in the handler, so 413 shows that the size is
  // checked first.
  EXPECT_EQ(run(with("application/json", std::string(kDefaultBodyLimit + 1, ' '), "/j")).status, 413);
}

}  // namespace
}  // namespace zentu::http

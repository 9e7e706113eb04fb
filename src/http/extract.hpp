#pragma once
// Taking a request's body or query string the way handlers expect, with the
// plain-text rejections a client sees when that fails.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::http {

// 415 "Expected request with `Content-Type: application/json`".
Response reject_missing_json_content_type();
// 400 "Failed to parse the request body as JSON: " + reason.
Response reject_json_syntax(std::string_view reason);
// 422 "Failed to deserialize the JSON body into the target type: " + reason.
Response reject_json_data(std::string_view reason);
// 400 "Failed to deserialize query string: " + reason.
Response reject_query(std::string_view reason);

// True for "application/json" and "application/<x>+json", parameters allowed.
bool is_json_content_type(const Headers& headers);

// The body as a JSON value: 415 without a JSON content type, 400 when the
// text is not JSON. Converting the value into a typed record is the caller's;
// a failure there is answered with reject_json_data.
util::Result<json::Value, Response> json_body(const Request& req);

// The query string as form-urlencoded pairs ("+" is a space, percent escapes
// decoded). A query that is not valid UTF-8 after decoding is refused with
// reject_query. No query gives no pairs.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
util::Result<QueryPairs, Response> query_pairs(const Request& req);

}  // namespace zentu::http

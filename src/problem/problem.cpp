/*
 * Builds the JSON error answers of the server: problem_response fills a ProblemDetails with the
 * fixed type URI, and to_json writes it by hand so that the members keep one order.
 */
#include "problem/problem.hpp"

#include "json/json.hpp"

namespace zentu::problem {

namespace {

// The JSON writer adds the quotes and escapes, so a quote in a title or detail does not break the
// body.
void append_string(std::string& out, std::string_view s) { json::write_compact(json::Value(std::string(s)), out); }

}  // namespace

std::string ProblemDetails::to_json() const {
  std::string out;
  out.reserve(64 + type.size() + title.size() + detail.size());
  out += "{\"type\":";
  append_string(out, type);
  out += ",\"title\":";
  append_string(out, title);
  out += ",\"status\":";
  out += std::to_string(status);
  out += ",\"detail\":";
  append_string(out, detail);
  out += '}';
  return out;
}

http::Response problem_response(std::uint16_t status, std::string_view title, std::string_view detail) {
  ProblemDetails p{std::string(kProblemTypeUri), std::string(title), status, std::string(detail)};
  return http::Response::bytes(status, p.to_json(), "application/problem+json");
}

}  // namespace zentu::problem

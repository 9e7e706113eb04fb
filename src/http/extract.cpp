/*
 * Turns a request's body or query string into values, or into a ready Response that the caller can
 * send back as it is. The body path checks the content type before it parses, so a wrong type
 * gives 415 even when the text is malformed too. The query path splits the raw text first and
 * decodes each piece afterwards. Nothing here keeps state between calls.
 */
#include "http/extract.hpp"

#include "util/unicode.hpp"

namespace zentu::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is not a hex digit, which form_decode relies on to tell an
// escape from a literal "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-urlencoded decoding: "+" is a space; a "%" without two hex digits
// stays as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/". The result is a raw byte, so the decoded
      // text may not be valid UTF-8.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Response reject_missing_json_content_type() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response reject_json_syntax(std::string_view reason) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(reason));
}

Response reject_json_data(std::string_view reason) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

Response reject_query(std::string_view reason) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(reason));
}

bool is_json_content_type(const Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  // With no ";" find gives npos and substr keeps the whole value.
  std::string_view essence = trim_ows(value->substr(0, value->find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size must exceed 5 so that something precedes the suffix: "application/+json" is refused.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

util::Result<json::Value, Response> json_body(const Request& req) {
  if (!is_json_content_type(req.headers)) return util::unexpected(reject_missing_json_content_type());
  auto parsed = json::parse(req.body);
  if (!parsed) return util::unexpected(reject_json_syntax(parsed.error().to_string()));
  return std::move(parsed).value();
}

util::Result<QueryPairs, Response> query_pairs(const Request& req) {
  QueryPairs out;
  auto query = req.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    // Separators are found before decoding, so an escaped "%26" or "%3D" stays part of a key or
    // value.
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
    // value.
    auto eq = part.find('=');
    std::string key = form_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
    if (!util::unicode::is_valid_utf8(key) || !util::unicode::is_valid_utf8(value))
      return util::unexpected(reject_query("invalid utf-8 sequence"));
    // Repeated keys are all kept, in query order.
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace zentu::http

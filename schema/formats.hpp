#pragma once
// The eleven asserted formats. Each check takes the string value (other JSON
// types always pass, which the validator handles) and says whether it is of
// that format.

#include <optional>
#include <string_view>

namespace zentu_schema::formats {

enum class Format : unsigned char {
  Date,
  Time,
  DateTime,
  Duration,
  Email,
  Hostname,
  Ipv4,
  Ipv6,
  Uri,
  UriReference,
  Uuid,
};

std::optional<Format> parse(std::string_view name);
bool check(Format f, std::string_view text);

bool is_date(std::string_view s);           // RFC 3339 full-date
bool is_time(std::string_view s);           // RFC 3339 full-time, offset required
bool is_date_time(std::string_view s);      // RFC 3339 date-time
bool is_duration(std::string_view s);       // RFC 3339 appendix A duration
bool is_email(std::string_view s);          // RFC 5321 mailbox
bool is_hostname(std::string_view s);       // RFC 1123 names, A-labels checked as IDNA 2008
bool is_ipv4(std::string_view s);           // dotted quad, no leading zeros
bool is_ipv6(std::string_view s);           // RFC 4291 text forms, no zone
bool is_uri(std::string_view s);            // RFC 3986 URI
bool is_uri_reference(std::string_view s);  // RFC 3986 URI-reference
bool is_uuid(std::string_view s);           // 8-4-4-4-12 hex digits

}  // namespace zentu_schema::formats

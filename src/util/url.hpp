#pragma once
// Absolute-URL parsing with the browser URL rules: what a user writes in a
// setting is accepted or refused the way a browser's address parser would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentu::util::url {

struct Url {
  std::string scheme;                 // lower case, without ':'
  bool special = false;               // http, https, ws, wss, ftp, file
  std::string host;                   // lower case for special schemes; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // as written; no default filled in
  std::string rest;                   // path, query and fragment as written (tabs and newlines removed)
};

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse_absolute(std::string_view text);

// "%XX" sequences decoded; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// A host whose last label is a number is an IPv4 address to the URL parser,
// in the forms inet_aton reads (decimal, "0x" hex, leading-zero octal, one to
// four parts): written back as four decimals. None when the host is a name,
// or an address the parser refuses.
std::optional<std::string> ipv4_address(std::string_view host);

// The port written in the URL, or the scheme's default port.
std::optional<std::uint16_t> port_or_default(const Url& u);

}  // namespace zentu::util::url

/*
 * Splits an absolute URL into a lower-cased scheme, host, port and remaining text, and normalises
 * numeric IPv4 hosts. parse_absolute cuts the text at its delimiters and gives the host to
 * parse_host, which treats special schemes more strictly than others. ends_in_number decides
 * whether a host must be an IPv4 address; once it says yes, a failure in parse_ipv4 rejects the
 * host instead of falling back to a name. ipv4_address offers the same two steps for a bare host.
 */
#include "util/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace zentu::util::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex; other characters give meaningless values.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, 0x-hex or 0-octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, but "0x" with nothing after it counts as 0. "0x7f" is 127, "010"
  // is 8, and "08" is rejected because 8 is not an octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_val(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // Clamping after each digit also keeps the next multiplication well inside 64 bits, however
    // long the part is.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". An empty host is a single
  // empty part and is no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    // Digits alone are enough even when they are no valid number: "a.09" counts as numeric here
    // and then fails in parse_ipv4.
    if (all_digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// Accepts one to four parts and writes the address back as four decimal ones.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave over, so its limit is 256 to the power 5
  // - n. For "127.1" that is 256^3, and the result is 1 + (127 << 24), or 127.0.0.1.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> buf{};
    // Serves only as a syntax check: the decoded bytes are dropped and the address keeps its
    // original spelling.
    if (inet_pton(AF_INET6, inner.c_str(), buf.data()) != 1) return std::nullopt;
    return "[" + std::string(inner) + "]";
  }
  // Hosts of other schemes are checked but neither percent-decoded nor lower-cased, and numeric
  // ones are not rewritten.
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return std::nullopt;
    return std::string(input);
  }
  // Decoding comes before lower-casing and the character check, so an escape cannot bring in a
  // delimiter: "a%2Fb" becomes "a/b" and is refused, while "%41" becomes "a".
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) c = lower(c);
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied literally. Decoding is a single pass, so "%2541"
    // gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Does no percent-decoding; the host is read as given. Nothing is returned both for a name and for
// a malformed number.
std::optional<std::string> ipv4_address(std::string_view host) {
  if (host.empty() || !ends_in_number(host)) return std::nullopt;
  return parse_ipv4(host);
}

std::optional<Url> parse_absolute(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;

  Url u;
  u.scheme.reserve(i);
  for (std::size_t k = 0; k < i; ++k) u.scheme.push_back(lower(s[k]));
  u.special = is_special(u.scheme);
  // A view into the local s, as are the pieces cut from it below; whatever goes into u is copied
  // out.
  std::string_view rest = std::string_view(s).substr(i + 1);

  bool has_authority;
  if (u.special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else {
    has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    if (has_authority) rest.remove_prefix(2);
  }
  if (!has_authority) {
    // Without "//" there is no host or port, and all text after the colon is kept: "mailto:a@b"
    // gives "a@b".
    u.rest = std::string(rest);
    return u;
  }

  std::size_t end = 0;
  while (end < rest.size()) {
    char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (u.special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  // Keeps its leading delimiter, so path, query and fragment stay together as one string.
  u.rest = std::string(rest.substr(end));

  // The last '@' ends the user information, which is then discarded: "u@v@h" has the host "h".
  auto at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return std::nullopt;

  // The port follows the last ':' outside square brackets.
  std::string_view host_text = host_port;
  std::string_view port_text;
  bool has_port = false;
  // Colons inside an IPv6 literal are not port separators: "[::1]:8080" splits into "[::1]" and
  // "8080".
  bool in_brackets = false;
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    char c = host_port[k];
    if (c == '[') in_brackets = true;
    else if (c == ']') in_brackets = false;
    else if (c == ':' && !in_brackets) {
      host_text = host_port.substr(0, k);
      port_text = host_port.substr(k + 1);
      has_port = true;
      break;
    }
  }

  if (host_text.empty()) {
    if (u.special && u.scheme != "file") return std::nullopt;
    if (has_port) return std::nullopt;  // a port needs a host
  } else {
    auto h = parse_host(host_text, u.special);
    if (!h) return std::nullopt;
    u.host = std::move(*h);
  }

  if (has_port && !port_text.empty()) {
    if (u.scheme == "file") return std::nullopt;
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      // Checking after each digit keeps the value small enough that the next step cannot overflow,
      // while leading zeros still pass: "0080" is 80.
      if (port > 65535) return std::nullopt;
    }
    u.port = static_cast<std::uint16_t>(port);
  }
  return u;
}

// An explicit port wins over the scheme's default. A scheme not listed here, without a port of its
// own, gives none.
std::optional<std::uint16_t> port_or_default(const Url& u) {
  if (u.port) return u.port;
  if (u.scheme == "http" || u.scheme == "ws") return 80;
  if (u.scheme == "https" || u.scheme == "wss") return 443;
  if (u.scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace zentu::util::url

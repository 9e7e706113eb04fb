/*
 * Decides whether a text can stand as a plain YAML scalar and appends it plain or double-quoted to
 * the caller's string. A key goes through the value writer, which repairs bad UTF-8, asks the
 * quoting test and picks the form. That test checks cheap character rules first, then how YAML 1.2
 * and YAML 1.1 readers would type the text.
 */
#include "policy/yaml_scalar.hpp"

#include <re2/re2.h>

#include "util/unicode.hpp"
#include "yaml/yaml.hpp"

namespace zentu::policy {

namespace {

// Plain texts that a YAML 1.1 reader takes as a boolean, integer, float,
// null, timestamp, merge key or value key; the forms of Debian's
// python3-yaml, plus y/n and the looser float of the 1.1 type list.
constexpr const char* kYaml11NonText =
    "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|y|Y|n|N"
    "|~|null|Null|NULL|<<|="
    "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
    "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
    "|[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
    "|[-+]?(?:[0-9][0-9_]*)?\\.[0-9.]*(?:[eE][-+][0-9]+)?"
    "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
    "|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
    "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
    "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?";

bool yaml11_reads_as_other_type(std::string_view text) {
  // Compiled once, on the first call. The whole text has to match, so "yes" and "1:20" are caught
  // while "yesterday" stays a string.
  static const RE2 re(kYaml11NonText);
  return RE2::FullMatch(text, re);
}

bool yaml12_reads_as_other_type(std::string_view text) {
  // The project's own resolver judges a node holding the bare text, so the writer follows the
  // reader's typing rules.
  yaml::Node n;
  n.text = std::string(text);
  return yaml::resolve(n).type != yaml::ScalarType::String;
}

// Characters that may stand in a plain scalar; the others (controls, line
// breaks of YAML 1.1, the byte order mark, non-characters) need escapes.
bool plain_char(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  return cp != 0x2028 && cp != 0x2029 && cp != 0xfeff && cp != 0xfffe && cp != 0xffff;
}

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

void append_hex(std::string& out, char prefix, unsigned value, int digits) {
  // Takes the highest hex digit first: 0x9f with prefix x and two digits gives \x9F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xf];
}

void write_double_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Decoding moves pos past the character, so start to pos spans its bytes. Each continue below
    // goes on with the loop, not just the switch.
    const char32_t cp = util::unicode::decode_next(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0a: out += "\\n"; continue;
      case 0x0b: out += "\\v"; continue;
      case 0x0c: out += "\\f"; continue;
      case 0x0d: out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (plain_char(cp)) {
      out.append(text.substr(start, pos - start));
    } else if (cp <= 0xff) {
      append_hex(out, 'x', static_cast<unsigned>(cp), 2);
    } else {
      // Four digits are enough: above 0xff, plain_char refuses nothing beyond 0xffff.
      append_hex(out, 'u', static_cast<unsigned>(cp), 4);
    }
  }
  out += '"';
}

}  // namespace

bool yaml_needs_quotes(std::string_view text) {
  // Must come first, since front() and back() below need a character.
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return true;
  // Judged by the first character alone, so "-a" is quoted although YAML would allow it plain.
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!plain_char(util::unicode::decode_next(text, pos))) return true;
  }
  return yaml12_reads_as_other_type(text) || yaml11_reads_as_other_type(text);
}

void write_yaml_scalar(std::string_view text, std::string& out) {
  if (!util::unicode::is_valid_utf8(text)) {
    // The repaired text starts over, so quoting is decided on what is really written.
    const std::string valid = util::unicode::to_valid_utf8(text);
    write_yaml_scalar(valid, out);
    return;
  }
  if (yaml_needs_quotes(text)) {
    write_double_quoted(text, out);
  } else {
    out.append(text);
  }
}

void write_yaml_key(std::string_view text, std::size_t indent, std::string& out) {
  // Written aside first, because the limit applies to the key after quoting and escaping, which
  // can lengthen it.
  std::string key;
  write_yaml_scalar(text, key);
  out.append(indent, ' ');
  // Implicit keys end within 1024 characters; bytes count at least as many.
  constexpr std::size_t kLongestImplicitKey = 1000;
  if (key.size() <= kLongestImplicitKey) {
    out += key;
    out += ": ";
    return;
  }
  out += "? ";
  out += key;
  out += '\n';
  // The colon has to stand in the same column as the question mark for both to belong to one
  // entry.
  out.append(indent, ' ');
  out += ": ";
}

}  // namespace zentu::policy

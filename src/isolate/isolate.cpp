/*
 * Turns one set of isolation options into two texts, a Compose file and a JSON gateway profile,
 * and writes both under one directory. write_profile drives the work: it checks the options, makes
 * the directory, slugs the name for the two file names, renders both texts in memory and writes
 * them one after the other. The YAML is put together line by line, so values go through yaml_quote
 * or yaml_number, which choose between bare and double-quoted form; the JSON writer does its own
 * escaping. The renderers cannot report a failure, so check_options has to run before them.
 */
#include "isolate/isolate.hpp"

#include <system_error>

#include "json/json.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace zentu::isolate {

namespace fs = std::filesystem;
namespace unicode = util::unicode;

namespace {

// Characters that give a bare scalar another meaning somewhere in YAML
// (indicators, flow punctuation, comments, anchors, tags, mapping keys).
constexpr std::string_view kIndicators = "\":'#\\{\n}[],&*?|-<>=!%@`";

// Characters a YAML stream may not hold as they are, or that a reader takes
// for a line break: they are written as escapes inside double quotes.
bool needs_escape(char32_t cp) {
  // The range 0x80 to 0x9F includes U+0085 (next line), and the last two are the line and
  // paragraph separators. Tab and line feed fall under the first test, so they force quotes too.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Writes the highest digit first: 0x1B with two digits takes shifts 4 and 0 and gives "1B". Bits
// above `digits` digits are dropped, so the caller picks a width that fits.
void append_hex(std::string& out, std::string_view prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// Looks at characters only; words and numbers that read as something else have their own tests. It
// is stricter than YAML itself: "a-b" fails because "-" is an indicator wherever it stands.
bool plain_is_safe(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  char32_t first = unicode::decode_next(text, pos);
  if (unicode::is_white_space(first)) return false;
  // Back to the start, so that the first character also passes through needs_escape.
  pos = 0;
  char32_t last = first;
  while (pos < text.size()) {
    last = unicode::decode_next(text, pos);
    if (needs_escape(last)) return false;
  }
  if (unicode::is_white_space(last)) return false;
  // The indicators are all ASCII, so this byte search cannot hit the inside of a multi-byte
  // character.
  return text.find_first_of(kIndicators) == std::string_view::npos;
}

// Texts that YAML readers (1.1 and 1.2) take for a null or a boolean.
bool reads_as_null_or_boolean(std::string_view text) {
  static constexpr std::string_view kWords[] = {"null", "~", "true", "false", "yes", "no", "on", "off", "y", "n"};
  const std::string lower = unicode::ascii_lower(text);
  for (auto w : kWords)
    if (lower == w) return true;
  return false;
}

// Numbers as YAML 1.1 or 1.2 readers take them: 12, 1_000, 0x1F, 0o17, 0b1,
// 1.5, .5, 1e3, +1, .inf, .NaN (a text holding "-" or ":" is quoted anyway).
bool reads_as_number(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string lower = unicode::ascii_lower(text);
  if (lower == ".inf" || lower == ".nan") return true;
  // One digit set serves all three bases, so "0b9f" counts as a number too; the price is a
  // needless pair of quotes. A lone "0x" is too short for this test and ends up as a text below.
  if (lower.size() > 2 && lower[0] == '0' && (lower[1] == 'b' || lower[1] == 'o' || lower[1] == 'x'))
    return lower.find_first_not_of("0123456789abcdef_", 2) == std::string::npos;
  // `mantissa` is where the leading run of digits, dots and underscores stops, or npos when it is
  // the whole text. "1e3" gives m = "1" and exponent "e3"; "1.2.3" is one run and counts as a
  // number, so a version text gets quoted.
  const std::size_t mantissa = lower.find_first_not_of("0123456789._");
  const std::string_view m = std::string_view(lower).substr(0, mantissa);
  // Without a digit, "." and "_" are plain texts.
  if (m.find_first_of("0123456789") == std::string_view::npos) return false;
  if (mantissa == std::string::npos) return true;
  std::string_view exponent = std::string_view(lower).substr(mantissa);
  if (exponent.front() != 'e') return false;
  exponent.remove_prefix(1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
  // "1e" and "1e+" have no exponent digits left here and stay texts.
  return !exponent.empty() && exponent.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Starts from an explicit array, so an empty list comes out as [] and not as null.
json::Value string_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// The result holds only a-z, 0-9, "_" and "-", so it adds no directory or extension when put into
// a file name. Different names can share a slug: "a b" and "A.b" both give "a-b". An empty text
// gives an empty slug.
std::string slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = unicode::decode_next(text, pos);
    if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp - 'A' + 'a'));
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_' || cp == '-')
      out.push_back(static_cast<char>(cp));
    else out.push_back('-');
  }
  return out;
}

// All three tests must pass for the bare form: "scratch" stays bare, "nginx:1" is quoted for its
// colon, "no" as a boolean and "0.5" as a number.
std::string yaml_quote(std::string_view text) {
  if (plain_is_safe(text) && !reads_as_null_or_boolean(text) && !reads_as_number(text)) return std::string(text);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = unicode::decode_next(text, pos);
    // A byte that is not UTF-8 decodes as U+FFFD: it is copied as it is.
    const bool ill_formed = cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD";
    // needs_escape does not cover the backslash and the double quote, so they get their escapes
    // here; other characters are copied as the bytes they were read from.
    if (ill_formed || !needs_escape(cp)) {
      if (cp == '\\') out += "\\\\";
      else if (cp == '"') out += "\\\"";
      else out.append(text.substr(start, pos - start));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp <= 0xFF) {
      // The other control characters up to U+00FF take two digits: U+0085 becomes \x85.
      append_hex(out, "\\x", cp, 2);
    } else {
      // Only U+2028 and U+2029 get this far, so four digits are enough.
      append_hex(out, "\\u", cp, 4);
    }
  }
  out += '"';
  return out;
}

// "0.5" splits into "0" and "5" and stays bare. "2" has no dot, and the fraction "0" is assumed
// just to pass the test. "007", "1." and "1.2.3" fail and go to yaml_quote, which puts them in
// quotes.
std::string yaml_number(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view("0") : text.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (digits(whole) && digits(fraction) && (whole.size() == 1 || whole.front() != '0')) return std::string(text);
  return yaml_quote(text);
}

// Stops at the first failure. The check matters because yaml_quote copies ill-formed bytes through
// unchanged, which would leave a file that is not UTF-8.
util::Result<void, std::string> check_options(const IsolateOptions& o) {
  if (o.name.empty()) return util::unexpected(std::string("--name is empty"));
  auto text = [](std::string_view option, std::string_view value) -> util::Result<void, std::string> {
    if (unicode::is_valid_utf8(value)) return {};
    return util::unexpected("the " + std::string(option) + " value is not UTF-8 text");
  };
  // The pairs hold pointers, so walking the options copies no strings.
  for (const auto& [option, value] : {std::pair<std::string_view, const std::string*>{"--name", &o.name},
                                      {"--image", &o.image},
                                      {"--cpus", &o.cpus},
                                      {"--memory", &o.memory}})
    if (auto ok = text(option, *value); !ok) return ok;
  for (const auto& [option, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"--mount", &o.mounts},
                                     {"--rw-mount", &o.rw_mounts},
                                     {"--egress", &o.egress_hosts}})
    for (const auto& value : *list)
      if (auto ok = text(option, value); !ok) return ok;
  if (o.secrets_env)
    if (auto ok = text("--secrets-env", *o.secrets_env); !ok) return ok;
  for (const auto& [k, v] : o.env)
    for (const std::string* t : {&k, &v})
      if (auto ok = text("environment", *t); !ok) return ok;
  return {};
}

std::string mount_dir_name(std::string_view host_path) {
  // The last component that names something: empty pieces and "." are no
  // components, and ".." names no directory of its own.
  std::string_view last;
  std::size_t pos = 0;
  // The test is `<=` so that the piece after the last slash is looked at as well; there `slash` is
  // the size, and the step past it ends the loop. "/srv/data/./" gives "", "srv", "data", "." and
  // "", hence "data"; "/" gives "mount".
  while (pos <= host_path.size()) {
    std::size_t slash = host_path.find('/', pos);
    if (slash == std::string_view::npos) slash = host_path.size();
    std::string_view piece = host_path.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = slash + 1;
  }
  if (last.empty() || last == ".." || !unicode::is_valid_utf8(last)) return "mount";
  return std::string(last);
}

// The slug is used three times, as service key, in the service's network list and as network key;
// the last two must stay spelled alike or the service names a network that is not declared.
std::string render_compose(const IsolateOptions& o) {
  const std::string s = slug(o.name);
  std::string y;
  y.reserve(1024);
  auto line = [&](std::string_view a, std::string_view b = {}) {
    y += a;
    y += b;
    y += '\n';
  };
  line("# Generated by `zentu-proxy isolate docker` \xE2\x80\x94 review before applying.");
  line("# Zentu does not run this file; it is a profile for Docker MCP Gateway.");
  line("services:");
  // The slug as a key: quoted only where bare it would not read as a text.
  const bool key_is_text = !reads_as_null_or_boolean(s) && !reads_as_number(s) && !s.empty() && s.front() != '-';
  // yaml_quote alone would quote each slug with a "-" in it, such as my-server, hence the separate
  // test. A name like "no" or "123" still gets quotes.
  line("  " + (key_is_text ? s : yaml_quote(s)), ":");
  line("    image: ", yaml_quote(o.image));
  line("    read_only: true");
  line("    security_opt:");
  line("      - no-new-privileges:true");
  line("    cap_drop:");
  line("      - ALL");
  // A number stays bare, while a value with a line feed cannot add keys to
  // the service.
  line("    cpus: ", yaml_number(o.cpus));
  line("    mem_limit: ", yaml_quote(o.memory));
  line("    tmpfs:");
  line("      - /tmp:size=64m,mode=1777");
  if (!o.mounts.empty() || !o.rw_mounts.empty()) {
    line("    volumes:");
    // Source, target and mode are joined before quoting, since they form one scalar: "/srv/data"
    // gives "/srv/data:/workspace/data:ro". The colons mean it comes out in double quotes.
    for (const auto& m : o.mounts) line("      - ", yaml_quote(m + ":/workspace/" + mount_dir_name(m) + ":ro"));
    for (const auto& m : o.rw_mounts) line("      - ", yaml_quote(m + ":/workspace/" + mount_dir_name(m) + ":rw"));
  }
  // An empty "environment:" is not a mapping, and Compose refuses it.
  if (!o.env.empty()) {
    line("    environment:");
    // The variable name is written as it is, so it must already be a plain YAML key. A value such
    // as "1" or "true" is quoted and stays a text.
    for (const auto& [k, v] : o.env) line("      " + k + ": ", yaml_quote(v));
  }
  if (o.secrets_env) {
    line("    env_file:");
    line("      - ", yaml_quote(*o.secrets_env));
  }
  line("    networks:");
  // The suffix turns a slug like "1" or "no" into a text, so no quoting is needed here.
  line("      - " + s, "-net");
  line("    labels:");
  line("      zentu.mcp.server: ", yaml_quote(o.name));
  // With no hosts the joined text is empty and is written as "", which keeps the label a string
  // and not a null.
  line("      zentu.egress.hosts: ", yaml_quote(join(o.egress_hosts, ",")));
  line("");
  line("networks:");
  line("  " + s, "-net:");
  line("    driver: bridge");
  // Only whether the list is empty counts here; the host names themselves go into the label above.
  line(o.egress_hosts.empty() ? "    internal: true" : "    internal: false");
  return y;
}

std::string render_gateway_profile(const IsolateOptions& o) {
  json::Value p = json::Value::object();
  p["capDrop"] = json::Value::array({"ALL"});
  p["egressHosts"] = string_array(o.egress_hosts);
  p["image"] = o.image;
  p["mounts"] = {{"readOnly", string_array(o.mounts)}, {"readWrite", string_array(o.rw_mounts)}};
  p["name"] = o.name;
  p["noNewPrivileges"] = true;
  p["note"] = json::Value::array({"Generated by zentu-proxy isolate docker.",
                                  "Zentu does not execute this profile; apply it via Docker MCP Gateway.",
                                  "Empty egressHosts \xE2\x86\x92 internal (no-egress) network."});
  p["readOnlyRootFilesystem"] = true;
  p["resources"] = {{"cpus", o.cpus}, {"memory", o.memory}};
  // The member is present either way, null without an env file. Both branches are made a Value
  // because the conditional needs one common type.
  p["secretsEnvFile"] = o.secrets_env ? json::Value(*o.secrets_env) : json::Value(nullptr);
  return json::to_pretty(p);
}

util::Result<ProfilePaths, std::string> write_profile(const fs::path& out_dir, const IsolateOptions& options) {
  // Comes before anything touches the disk, so refused options leave no directory behind.
  if (auto ok = check_options(options); !ok) return util::unexpected(std::move(ok.error()));
  // An empty path means the current directory, where there is nothing to create.
  if (!out_dir.empty()) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return util::unexpected("create " + out_dir.string() + ": " + ec.message());
  }
  const std::string s = slug(options.name);
  ProfilePaths paths{out_dir / ("docker-compose." + s + ".yml"), out_dir / ("mcp-gateway." + s + ".json")};
  // The list is built in full before the loop starts, so both texts exist before the first file is
  // written.
  for (const auto& [path, text] : {std::pair{&paths.compose, render_compose(options)},
                                   std::pair{&paths.gateway, render_gateway_profile(options)}}) {
    if (auto written = util::file::write_atomic(*path, text); !written)
      return util::unexpected("write " + path->string() + ": " + written.error());
  }
  return paths;
}

}  // namespace zentu::isolate

/*
 * Turns the result of one posture scan into output: it puts findings and servers in a fixed order,
 * writes the whole report as JSON and renders findings in a debug notation. The sort functions
 * reorder the lists in place and report_json writes lists in the order it gets them, so sorting
 * comes first. Texts are escaped here but not masked, so the masking of posture::redact has to be
 * applied to the records beforehand.
 */
#include "posture/report.hpp"

#include <algorithm>
#include <cstdio>

#include "json/json.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::posture {

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Critical: return "critical";
    case Severity::Warn: return "warn";
    // Info leaves the switch and shares the return below with values outside the enum. Without a
    // default label, a compiler can warn when a new severity has no case.
    case Severity::Info: break;
  }
  return "info";
}

std::string_view severity_title(Severity s) {
  switch (s) {
    case Severity::Critical: return "Critical";
    case Severity::Warn: return "Warn";
    case Severity::Info: break;
  }
  return "Info";
}

std::string short_sha256(std::string_view bytes) {
  const auto digest = util::crypto::sha256(bytes);
  return util::crypto::hex_lower(digest.data(), 8);
}

void sort_findings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    // Compares the enum's numbers, Critical 2, Warn 1, Info 0, and puts the larger first;
    // renumbering Severity would change the report order.
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.subject < b.subject;
  });
}

void sort_servers(std::vector<McpServerRecord>& servers) {
  std::sort(servers.begin(), servers.end(), [](const McpServerRecord& a, const McpServerRecord& b) {
    if (a.client != b.client) return a.client < b.client;
    return a.name < b.name;
  });
}

namespace {

void write_texts(const std::vector<std::string>& texts, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(texts[i], out);
  }
  out.push_back(']');
}

// write_one gets only the item and must append its text to the same out itself; brackets and
// commas are added here. An empty list becomes [].
template <class T, class F>
void write_list(const std::vector<T>& items, std::string& out, F write_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_one(items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string report_json(const PostureReport& r) {
  std::string out;
  json::ObjectWriter top(out);
  top.member("generated_at", r.generated_at);
  top.member("workspace", r.workspace);
  // top.key returns the text to append to, so the list lands as the value of that member. The
  // inner writer appends to the same text, so each object is closed before the next comma, and
  // top.close comes last.
  write_list(r.servers, top.key("servers"), [&](const McpServerRecord& s) {
    json::ObjectWriter o(out);
    o.member("name", s.name);
    o.member("client", s.client);
    o.member("source_path", s.source_path);
    o.member("transport", s.transport);
    o.member("command", s.command);
    write_texts(s.args, o.key("args"));
    o.member("url", s.url);
    write_texts(s.env_keys, o.key("env_keys"));
    o.member("executable_path", s.executable_path);
    o.member("executable_digest", s.executable_digest);
    o.member("config_digest", s.config_digest);
    o.member("protected", s.is_protected);
    o.close();
  });
  write_list(r.skills, top.key("skills"), [&](const SkillRecord& s) {
    json::ObjectWriter o(out);
    o.member("path", s.path);
    o.member("kind", s.kind);
    o.close();
  });
  write_list(r.findings, top.key("findings"), [&](const Finding& f) {
    json::ObjectWriter o(out);
    o.member("severity", severity_name(f.severity));
    o.member("code", f.code);
    o.member("subject", f.subject);
    o.member("detail", f.detail);
    o.close();
  });
  top.close();
  return json::pretty_from_compact(out);
}

namespace {

// A text in double quotes with backslash escapes, as a debug view shows it.
void quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    // decode_next moves pos past the character it reads, which is what ends this loop.
    const char32_t cp = util::unicode::decode_next(s, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          util::unicode::append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string diagnostic(const Finding& f) {
  std::string out = "Finding { severity: ";
  out += severity_title(f.severity);
  out += ", code: ";
  quoted(f.code, out);
  out += ", subject: ";
  quoted(f.subject, out);
  out += ", detail: ";
  quoted(f.detail, out);
  out += " }";
  return out;
}

std::string diagnostic(const std::vector<Finding>& findings) {
  std::string out = "[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) out += ", ";
    out += diagnostic(findings[i]);
  }
  out += "]";
  return out;
}

}  // namespace zentu::posture

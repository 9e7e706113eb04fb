#include "telemetry/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace zentu::telemetry::log {

namespace {

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Filter> filter;
  Sink sink;
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

State& state() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: logging may run during exit
    st->filter = std::make_shared<Filter>(Filter::default_filter());
    return st;
  }();
  return *s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Control characters would break the one-line-per-event rule: escape them.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  if (quote) out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += quote ? "\\\\" : "\\"; break;
      case '"': out += quote ? "\\\"" : "\""; break;
      default:
        if (c < 0x20 || c == 0x7F) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  if (quote) out.push_back('"');
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F || c == '\\') return true;
  return false;
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::string Field::render_double(double v) { return fmt::format("{}", v); }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim_ascii(part.substr(0, eq));
        auto lvl = parse_level(trim_ascii(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (f.directives_.empty()) return std::nullopt;
  for (const auto& d : f.directives_)
    if (d.level < f.max_) f.max_ = d.level;
  return f;
}

Filter Filter::default_filter() { return *parse("info"); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!best) best = &d;
      else if (best->target.empty()) best = &d;  // a later bare level wins
      continue;
    }
    if (target_matches(d.target, target) && (!best || best->target.size() <= d.target.size())) best = &d;
  }
  if (!best) return false;
  return best->level != Level::Off && level >= best->level;
}

void set_filter(Filter f) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.max_level.store(static_cast<int>(f.max_level()), std::memory_order_relaxed);
  s.filter = std::make_shared<Filter>(std::move(f));
}

Filter filter_from_env() {
  const char* v = std::getenv("ZENTU_LOG");
  if (v) {
    if (auto f = Filter::parse(v)) return *f;
  }
  return Filter::default_filter();
}

void set_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.sink = std::move(sink);
}

namespace {
std::atomic<int> g_output_fd{STDOUT_FILENO};
}  // namespace

void set_output_fd(int fd) { g_output_fd.store(fd); }

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (static_cast<int>(level) < s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mu);
  return s.filter->enabled(level, target);
}

std::string format_line(const Event& e) {
  std::string line;
  line.reserve(96 + e.message.size());
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros, level_name(e.level));
  line.append(e.target);
  line += ": ";
  append_escaped(line, e.message, false);
  for (const auto& f : e.fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    append_escaped(line, f.value, f.quoted && needs_quotes(f.value));
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Event e{level, target, message, fields};
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    if (s.sink) {
      s.sink(e);
      return;
    }
  }
  std::string line = format_line(e);
  line.push_back('\n');
  // One write per event keeps lines whole when threads log at once.
  const char* p = line.data();
  std::size_t left = line.size();
  const int fd = g_output_fd.load();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zentu::telemetry::log

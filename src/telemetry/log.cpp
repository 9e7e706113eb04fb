/*
 * Filters log events by level and target, renders each as one line and writes it from the calling
 * thread or through a writer thread. The emit function does not consult the filter; callers ask
 * enabled first, as the ZENTU_LOG_AT macro does. An event goes to the sink when one is set.
 * Otherwise it is formatted and, once write_in_background has run, pushed onto a shared stack if
 * below Warn, or written at once behind the queued lines. One process-wide State holds the filter,
 * the sink and the queue.
 */
#include "telemetry/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "util/thread_name.hpp"

namespace zentu::telemetry::log {

namespace {

// Lines waiting for the writer thread: a lock-free stack (newest first),
// taken whole by the writer.
struct Line {
  Line* next = nullptr;
  std::string text;
};

struct State {
  // Guards filter and sink; the atomics below are read without it.
  std::shared_mutex mu;
  std::shared_ptr<const Filter> filter;
  Sink sink;
  // A copy of the filter's most verbose level, starting at Info to match the default filter.
  std::atomic<int> max_level{static_cast<int>(Level::Info)};

  std::atomic<bool> background{false};
  std::atomic<Line*> queued{nullptr};
  // Set by the writer before it sleeps; the first line after clears it and
  // wakes the writer. While lines keep coming, nobody wakes anybody.
  std::atomic<bool> writer_asleep{false};
  // Held while lines are taken and written, so lines go out in order.
  std::mutex write_mu;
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
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Directive "a::b" matches "a::b" and "a::b::c" but not "a::bc", because what follows the prefix
// must begin with "::".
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

// An empty value is quoted so that it shows as "", and a space or "=" would blur where one field
// ends and the next begins.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F || c == '\\') return true;
  return false;
}

// Standard output unless changed (see set_output_fd).
std::atomic<int> g_output_fd{STDOUT_FILENO};

// A single write may take only part of the text, so the loop goes on with the rest. An interrupted
// call is retried; on another error the remainder is dropped.
void write_all(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  const int fd = g_output_fd.load();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Takes the queued lines and writes them, oldest first, followed by `last`.
// Called with write_mu held. Returns whether anything was written.
bool write_queued(State& s, std::string_view last = {}) {
  // The acquire pairs with the release in emit, making each node's text visible here. Lines pushed
  // after this exchange start a new list.
  Line* taken = s.queued.exchange(nullptr, std::memory_order_acquire);
  if (!taken && last.empty()) return false;
  Line* oldest = nullptr;  // reversed into arrival order
  // Lines pushed as A, B, C are linked C, B, A; relinking each node in front of the previous one
  // restores A, B, C.
  while (taken) {
    Line* next = taken->next;
    taken->next = oldest;
    oldest = taken;
    taken = next;
  }
  std::string out;
  for (Line* l = oldest; l; l = l->next) out += l->text;
  out.append(last);
  while (oldest) {
    Line* next = oldest->next;
    delete oldest;
    oldest = next;
  }
  write_all(out);
  return true;
}

void writer_loop(State& s) {
  constexpr auto kGather = std::chrono::milliseconds(2);
  for (;;) {
    bool wrote;
    {
      std::lock_guard lock(s.write_mu);
      wrote = write_queued(s);
    }
    if (wrote) {
      // The pause lets lines gather for a shared write; the thread goes to sleep only after a pass
      // that finds the queue empty.
      std::this_thread::sleep_for(kGather);
      continue;
    }
    // The flag is set before the queue is checked again. A line pushed after the empty pass but
    // before the flag was set wakes nobody, so this second look has to find it.
    s.writer_asleep.store(true);
    if (s.queued.load() != nullptr) {
      s.writer_asleep.store(false);
      continue;
    }
    s.writer_asleep.wait(true);
  }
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

// One malformed part rejects the whole text. Empty parts are skipped, so "info,,a=debug" gives two
// directives, but a text with no directive at all gives none.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(part)) {
          // A lone word that is not a level is taken as a target with everything enabled: "a::b"
          // means "a::b=trace".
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
  // Lower values are more verbose, so the minimum is kept: "info,a=debug" gives Debug.
  for (const auto& d : f.directives_)
    if (d.level < f.max_) f.max_ = d.level;
  return f;
}

Filter Filter::default_filter() { return *parse("info"); }

// A matching target beats a bare level wherever it stands in the list, and of two equally long
// targets the later wins. With "warn,a=info,a::b=debug", target "a::b::c" gets Debug and "ax" gets
// Warn.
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
  // Has to change along with the filter: a stale, higher value would make enabled turn events away
  // before the new filter is asked.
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

void set_output_fd(int fd) { g_output_fd.store(fd); }

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // A level below the filter's most verbose one passes no directive, so it is rejected without
  // taking the lock.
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
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_name(e.level));
  line.append(e.target);
  line += ": ";
  append_escaped(line, e.message, false);
  for (const auto& f : e.fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    // Only text values can be quoted: "a b" is written as name="a b", a number or boolean bare.
    append_escaped(line, f.value, f.quoted && needs_quotes(f.value));
  }
  return line;
}

void write_in_background() {
  auto& s = state();
  // Only the first call starts the thread and registers the exit handler.
  if (s.background.exchange(true)) return;
  std::thread([&s] {
    util::set_thread_name("zentu-log");
    writer_loop(s);
  }).detach();
  // The detached thread ends with the process without draining the queue, so the exit handler
  // writes what is left.
  std::atexit([] { flush(); });
}

void flush() {
  auto& s = state();
  std::lock_guard lock(s.write_mu);
  write_queued(s);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Event e{level, target, message, fields};
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    if (s.sink) {
      // The sink runs with the shared lock held, so it must not call set_sink or set_filter, which
      // need that lock exclusively. The event's views and field list are borrowed for this call.
      s.sink(e);
      return;
    }
  }
  std::string line = format_line(e);
  line.push_back('\n');
  if (!s.background.load(std::memory_order_relaxed) || level >= Level::Warn) {
    // One write per event keeps lines whole when threads log at once; the
    // lines queued before it go first.
    if (!s.background.load(std::memory_order_relaxed)) return write_all(line);
    std::lock_guard lock(s.write_mu);
    write_queued(s, line);
    return;
  }
  // The stack owns the node from the push on, and write_queued deletes it. A failed exchange
  // reloads the current head into node->next, so the loop needs no body.
  auto* node = new Line{nullptr, std::move(line)};
  node->next = s.queued.load(std::memory_order_relaxed);
  while (!s.queued.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  // The plain load spares a write to the shared flag while the writer is awake; the exchange lets
  // just one of several threads send the wake-up.
  if (s.writer_asleep.load() && s.writer_asleep.exchange(false)) s.writer_asleep.notify_one();
}

}  // namespace zentu::telemetry::log

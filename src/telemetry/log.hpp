#pragma once
// Structured logging: each event has a level, a target (the emitting
// module's path, such as "zentu_proxy::server"), a message and named fields,
// and is written as one line to standard output, never with colour codes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zentu::telemetry::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level l);

// A named field with its value already rendered as text.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;  // a text value: quoted when it needs it

  Field(std::string_view n, std::string_view v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const char* v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
  Field(std::string_view n, T v) : name(n), value(render_number(v)) {}

 private:
  template <typename T>
  static std::string render_number(T v) {
    if constexpr (std::is_floating_point_v<T>) return render_double(static_cast<double>(v));
    else return std::to_string(v);
  }
  static std::string render_double(double v);
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
};

// The level filter: comma-separated directives, each a level ("info") or a
// target and a level ("zentu_proxy::server=debug"). A target matches itself
// and its sub-modules; the longest matching target wins. Events whose target
// no directive names use the bare level, or are dropped when there is none.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "info"
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
  Level max_ = Level::Off;  // the most verbose level any directive lets through
};

// Installs the process-wide filter. Before a call, the filter is "info".
void set_filter(Filter f);
// The filter from the log-filter environment variable ZENTU_LOG, else "info".
Filter filter_from_env();

// Where events are written: standard output unless changed (tools whose
// standard output is a protocol write them to standard error).
void set_output_fd(int fd);

// Test hook: while set, events go to the sink instead of standard output.
using Sink = std::function<void(const Event&)>;
void set_sink(Sink sink);

// From here on, events below WARN are handed to a writer thread (a
// lock-free append; the writer takes what has gathered in one write every
// few milliseconds) instead of being written by the caller: a request then
// makes no system call to log. WARN and ERROR events are still written at
// once, after every line queued before them, and whatever is queued is
// written when the process exits. The server calls this once at start-up.
void write_in_background();
// Writes every queued line now (for tests and orderly stops).
void flush();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// The single-line form of an event (without the trailing newline).
std::string format_line(const Event& e);

}  // namespace zentu::telemetry::log

// Field lists are only built when the level is enabled for the target.
#define ZENTU_LOG_AT(level, target, message, ...)                           \
  do {                                                                      \
    if (::zentu::telemetry::log::enabled(level, target))                    \
      ::zentu::telemetry::log::emit(level, target, message, {__VA_ARGS__}); \
  } while (0)
#define ZLOG_ERROR(target, message, ...) \
  ZENTU_LOG_AT(::zentu::telemetry::log::Level::Error, target, message, __VA_ARGS__)
#define ZLOG_WARN(target, message, ...) ZENTU_LOG_AT(::zentu::telemetry::log::Level::Warn, target, message, __VA_ARGS__)
#define ZLOG_INFO(target, message, ...) ZENTU_LOG_AT(::zentu::telemetry::log::Level::Info, target, message, __VA_ARGS__)
#define ZLOG_DEBUG(target, message, ...) \
  ZENTU_LOG_AT(::zentu::telemetry::log::Level::Debug, target, message, __VA_ARGS__)
#define ZLOG_TRACE(target, message, ...) \
  ZENTU_LOG_AT(::zentu::telemetry::log::Level::Trace, target, message, __VA_ARGS__)

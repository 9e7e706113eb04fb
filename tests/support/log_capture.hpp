#pragma once
// Collects log events for the life of the object. The sink it installs only
// touches the capture's own state under a lock (events may come from any
// thread), and the destructor removes it, so an ASSERT that leaves the test
// early can never leave a sink pointing at a dead object.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/log.hpp"

namespace zentu::test {

struct LogEvent {
  telemetry::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // the event as the logger would print it

  // The value of a field, or nullopt when the event has none by that name.
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::nullopt;
  }
};

class LogCapture {
 public:
  // `filter`, when given, is installed for the life of the capture (for
  // example "zentu_proxy::cache=debug"); the default filter comes back after.
  explicit LogCapture(std::optional<std::string_view> filter = std::nullopt) {
    if (filter) {
      auto f = telemetry::log::Filter::parse(*filter);
      if (!f) throw std::invalid_argument("bad log filter: " + std::string(*filter));
      telemetry::log::set_filter(std::move(*f));
      filter_set_ = true;
    }
    telemetry::log::set_sink([this](const telemetry::log::Event& e) {
      LogEvent c{e.level, std::string(e.target), std::string(e.message), {}, telemetry::log::format_line(e)};
      c.fields.reserve(e.fields.size());
      for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(c));
    });
  }
  ~LogCapture() {
    telemetry::log::set_sink(nullptr);
    // The logger offers no way to read the filter back; the default one is
    // what every test starts from.
    if (filter_set_) telemetry::log::set_filter(telemetry::log::Filter::default_filter());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Whether an event with exactly this message was logged.
  bool has(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
  bool filter_set_ = false;
};

}  // namespace zentu::test

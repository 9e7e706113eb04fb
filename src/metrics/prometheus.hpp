#pragma once
// A small Prometheus collector set: counters, gauges and histograms (plain
// and labelled), a registry of them, and the text exposition format 0.0.4.
//
// Values are 64-bit floats updated lock-free; a labelled family finds its
// series under a shared lock (an exclusive one only to create a series).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zentu::metrics::prometheus {

enum class MetricType { Counter, Gauge, Histogram };

// Timing buckets in seconds (the Prometheus default list).
const std::vector<double>& default_buckets();

class Counter {
 public:
  void inc() { inc_by(1.0); }
  // Negative or NaN amounts are ignored: counters only grow.
  void inc_by(double v) {
    if (!(v >= 0)) return;
    value_.fetch_add(v, std::memory_order_relaxed);
  }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Histogram {
 public:
  // `bounds` must be sorted ascending and finite; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // non-cumulative, bounds + 1
  std::atomic<double> sum_{0.0};
  std::atomic<std::uint64_t> count_{0};
};

// Orders label-value lists, so a lookup by views needs no allocation.
struct LabelValuesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// A labelled collector: one series of T per distinct label-value list,
// created on first use; a series once created lives as long as the family.
template <typename T>
class Family {
 public:
  template <typename... Args>
  explicit Family(std::size_t label_count, Args... args)
      : label_count_(label_count), make_([args...] { return std::make_unique<T>(args...); }) {}

  // Values in the order of the family's label names; a list of another
  // length is cut or padded with empty values.
  T& with_label_values(std::span<const std::string_view> values) {
    std::string_view fixed[8];
    if (values.size() != label_count_ && label_count_ <= 8) {
      for (std::size_t i = 0; i < label_count_; ++i) fixed[i] = i < values.size() ? values[i] : std::string_view();
      values = std::span<const std::string_view>(fixed, label_count_);
    }
    {
      std::shared_lock lock(mu_);
      auto it = series_.find(values);
      if (it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
    std::vector<std::string> key(values.begin(), values.end());
    return *series_.emplace(std::move(key), make_()).first->second;
  }
  T& with_label_values(std::initializer_list<std::string_view> values) {
    return with_label_values(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Calls f(label values, series) for each series in label-value order.
  template <typename F>
  void for_each(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : series_) f(k, *v);
  }

 private:
  std::size_t label_count_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>, LabelValuesLess> series_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;

// One gathered sample line.
struct Sample {
  std::string name;  // family name plus suffix (_bucket, _sum, _count)
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One gathered family: its samples as of some moment during the gather.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::size_t series = 0;  // series count (a plain collector has one)
  std::vector<Sample> samples;
};

// The collectors of one owner, gathered together.
class Registry {
 public:
  using Collector = std::function<void(MetricFamily&)>;

  // Fails on a malformed or duplicate name, or a malformed label name.
  util::Result<void, std::string> register_counter(std::string name, std::string help, std::shared_ptr<Counter> c);
  util::Result<void, std::string> register_gauge(std::string name, std::string help, std::shared_ptr<Gauge> g);
  util::Result<void, std::string> register_histogram(std::string name, std::string help, std::shared_ptr<Histogram> h);
  util::Result<void, std::string> register_counter_vec(std::string name, std::string help,
                                                       std::vector<std::string> labels, std::shared_ptr<CounterVec> c);
  util::Result<void, std::string> register_gauge_vec(std::string name, std::string help,
                                                     std::vector<std::string> labels, std::shared_ptr<GaugeVec> g);
  util::Result<void, std::string> register_histogram_vec(std::string name, std::string help,
                                                         std::vector<std::string> labels,
                                                         std::shared_ptr<HistogramVec> h);

  // Every family that has at least one series, sorted by name.
  std::vector<MetricFamily> gather() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    MetricType type;
    std::vector<std::string> labels;
    std::function<void(const Entry&, MetricFamily&)> collect;
  };
  util::Result<void, std::string> add(Entry e);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Appends the text exposition (format 0.0.4) of the families.
void encode_text(const std::vector<MetricFamily>& families, std::string& out);
// A sample value as the text format writes it: shortest round-trip decimal,
// "+Inf", "-Inf", "NaN".
void append_value(std::string& out, double v);

bool is_valid_metric_name(std::string_view name);
bool is_valid_label_name(std::string_view name);

}  // namespace zentu::metrics::prometheus

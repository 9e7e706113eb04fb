/*
 * Keeps metrics in memory and writes them in the Prometheus text format. Each register function
 * wraps its metric in an Entry with a collect callback, and add checks the names before storing
 * it. A scrape calls gather, which runs the callbacks into a sorted list of families, and then
 * encode_text, which prints that list. Histogram updates are relaxed atomic operations and take no
 * lock, while the registry's mutex guards the list of entries.
 */
#include "metrics/prometheus.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace zentu::metrics::prometheus {

const std::vector<double>& default_buckets() {
  // In ascending order, as Histogram needs them. +Inf is not listed because the histogram adds
  // that bucket itself.
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// One slot more than there are bounds: the last one counts values above every bound. The
// allocation reads bounds_, which must therefore be declared before buckets_. The bounds are taken
// as given, and the binary search in observe relies on their ascending order.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  // The first bucket whose upper bound holds v; NaN lands in +Inf.
  const std::size_t i =
      std::isnan(v) ? bounds_.size()
                    : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // observe counts a value in one bucket only; the running sum makes the buckets cumulative
    // here. Stored counts 2, 0, 3 become 2, 2, 5, and the total is 5.
    acc += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = acc;
  }
  // Read apart from the buckets, so while other threads observe, the sum can be slightly ahead of
  // or behind the count.
  s.sum = sum_.load(std::memory_order_relaxed);
  // The count is the +Inf bucket, so the two always agree within a scrape.
  s.count = acc;
  return s;
}

bool is_valid_metric_name(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    // A digit may not come first: "http_2xx" passes and "2xx" does not.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_valid_label_name(std::string_view n) {
  // "le" is refused for every metric type because histogram_samples adds a label of that name to
  // its buckets. Names starting with two underscores are reserved by Prometheus. Unlike metric
  // names, label names may not contain a colon.
  if (n.empty() || n.starts_with("__") || n == "le") return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

util::Result<void, std::string> Registry::add(Entry e) {
  if (!is_valid_metric_name(e.name)) return util::unexpected("invalid metric name: " + e.name);
  // The views point into the strings of `e.labels`, so the check has to be finished before `e` is
  // moved.
  std::set<std::string_view> seen;
  for (const auto& l : e.labels) {
    if (!is_valid_label_name(l)) return util::unexpected("invalid label name: " + l);
    if (!seen.insert(l).second) return util::unexpected("duplicate label name: " + l);
  }
  // The search and the insertion share one lock; otherwise two threads could both find a name free
  // and register it twice.
  std::lock_guard lock(mu_);
  for (const auto& x : entries_) {
    if (x.name == e.name) return util::unexpected("duplicate metric name: " + e.name);
  }
  entries_.push_back(std::move(e));
  return {};
}

namespace {

std::vector<std::pair<std::string, std::string>> label_pairs(const std::vector<std::string>& names,
                                                             const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size() + 1);
  // The result has one pair for each name: a missing value becomes an empty text and surplus
  // values are ignored.
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], i < values.size() ? values[i] : "");
  return out;
}

std::string bound_text(double b) {
  std::string s;
  // Bounds go through the same formatter as sample values, so 2.5 gives "2.5" and 10 gives "10".
  append_value(s, b);
  return s;
}

void histogram_samples(const std::string& name, std::vector<std::pair<std::string, std::string>> labels,
                       const Histogram& h, MetricFamily& mf) {
  // All samples come from a single snapshot, so the +Inf bucket and `_count` show the same number
  // even while values are being observed.
  const auto snap = h.snapshot();
  const auto& bounds = h.bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    auto l = labels;
    l.emplace_back("le", i < bounds.size() ? bound_text(bounds[i]) : "+Inf");
    mf.samples.push_back({name + "_bucket", std::move(l), static_cast<double>(snap.cumulative[i])});
  }
  mf.samples.push_back({name + "_sum", labels, snap.sum});
  mf.samples.push_back({name + "_count", std::move(labels), static_cast<double>(snap.count)});
  // One label combination is one series, however many samples it yields. With the default buckets
  // that is 12 buckets, a sum and a count: 14 samples, one series.
  ++mf.series;
}

}  // namespace

util::Result<void, std::string> Registry::register_counter(std::string name, std::string help,
                                                           std::shared_ptr<Counter> c) {
  // The callback holds the shared_ptr, so the metric lives as long as its entry. It gets the entry
  // as an argument instead of capturing it, because entries move when they are stored and when the
  // vector grows.
  return add({std::move(name), std::move(help), MetricType::Counter, {}, [c](const Entry& e, MetricFamily& mf) {
                mf.samples.push_back({e.name, {}, c->get()});
                ++mf.series;
              }});
}

util::Result<void, std::string> Registry::register_gauge(std::string name, std::string help, std::shared_ptr<Gauge> g) {
  return add({std::move(name), std::move(help), MetricType::Gauge, {}, [g](const Entry& e, MetricFamily& mf) {
                mf.samples.push_back({e.name, {}, g->get()});
                ++mf.series;
              }});
}

util::Result<void, std::string> Registry::register_histogram(std::string name, std::string help,
                                                             std::shared_ptr<Histogram> h) {
  return add({std::move(name), std::move(help), MetricType::Histogram, {}, [h](const Entry& e, MetricFamily& mf) {
                histogram_samples(e.name, {}, *h, mf);
              }});
}

util::Result<void, std::string> Registry::register_counter_vec(std::string name, std::string help,
                                                               std::vector<std::string> labels,
                                                               std::shared_ptr<CounterVec> c) {
  return add(
      {std::move(name), std::move(help), MetricType::Counter, std::move(labels), [c](const Entry& e, MetricFamily& mf) {
         // Each child of the vector becomes a sample and a series of its own. With no children yet
         // the series count stays 0 and gather omits the family.
         c->for_each([&](const std::vector<std::string>& values, const Counter& x) {
           mf.samples.push_back({e.name, label_pairs(e.labels, values), x.get()});
           ++mf.series;
         });
       }});
}

util::Result<void, std::string> Registry::register_gauge_vec(std::string name, std::string help,
                                                             std::vector<std::string> labels,
                                                             std::shared_ptr<GaugeVec> g) {
  return add(
      {std::move(name), std::move(help), MetricType::Gauge, std::move(labels), [g](const Entry& e, MetricFamily& mf) {
         g->for_each([&](const std::vector<std::string>& values, const Gauge& x) {
           mf.samples.push_back({e.name, label_pairs(e.labels, values), x.get()});
           ++mf.series;
         });
       }});
}

util::Result<void, std::string> Registry::register_histogram_vec(std::string name, std::string help,
                                                                 std::vector<std::string> labels,
                                                                 std::shared_ptr<HistogramVec> h) {
  return add({std::move(name), std::move(help), MetricType::Histogram, std::move(labels),
              [h](const Entry& e, MetricFamily& mf) {
                h->for_each([&](const std::vector<std::string>& values, const Histogram& x) {
                  histogram_samples(e.name, label_pairs(e.labels, values), x, mf);
                });
              }});
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<MetricFamily> out;
  {
    // The callbacks run under this lock, so a collector must not register metrics itself. Sorting
    // needs no lock, as it works on the local list.
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
      MetricFamily mf{e.name, e.help, e.type, 0, {}};
      e.collect(e, mf);
      if (mf.series > 0) out.push_back(std::move(mf));  // families without a series are left out
    }
  }
  // Names are unique in the registry, so the output order does not depend on the order of
  // registration.
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

void append_value(std::string& out, double v) {
  // NaN and the infinities are spelled out because to_chars would write "nan" and "inf", not the
  // spelling used here.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision to_chars writes the shortest text that reads back as the same double,
  // independent of the locale. That is at most 24 characters, so the buffer cannot be too small.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

namespace {

void append_escaped(std::string& out, std::string_view s, bool quote_too) {
  // A raw line break would end the sample or help line early. Quotes need escaping only inside
  // label values, which are quoted themselves; help text keeps them as they are.
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote_too) out += "\\\"";
        else out += c;
        break;
      default: out += c;
    }
  }
}

std::string_view type_name(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

// Appends to `out` without clearing it. Metric and label names are written unescaped, which relies
// on the checks in Registry::add.
void encode_text(const std::vector<MetricFamily>& families, std::string& out) {
  for (const auto& mf : families) {
    out += "# HELP ";
    out += mf.name;
    out += ' ';
    append_escaped(out, mf.help, false);
    out += "\n# TYPE ";
    out += mf.name;
    out += ' ';
    out += type_name(mf.type);
    out += '\n';
    for (const auto& s : mf.samples) {
      out += s.name;
      // Braces appear only when there are labels: "x 3" without any, x_bucket{le="0.5"} 3 with
      // one.
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first;
          out += "=\"";
          append_escaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      append_value(out, s.value);
      out += '\n';
    }
  }
}

}  // namespace zentu::metrics::prometheus

/*
 * Checks both outputs of a metrics registry, the Prometheus text and the dashboard snapshot, after
 * recording known values. For the text, parse_exposition turns the output into families and throws
 * at the first breach of the format, and value_of then looks up one series by its exact labels.
 * The golden test compares raw text instead, once stable_exposition has fixed the two gauges that
 * vary between runs. Dashboard tests hand their own times to record_request_at and snapshot_at, so
 * the five-minute window is tested without waiting. The schema test sends events through a shared
 * hook slot and empties it again when done.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace m = zentu::metrics;
using zentu::util::Duration;

namespace {

// A strict reader of the Prometheus text format 0.0.4: every line is a HELP,
// a TYPE or a sample; HELP and TYPE come once per family, before its samples;
// samples belong to the family just declared (with _bucket/_sum/_count for
// histograms); label names are valid and not repeated; label values use only
// the \\ \" \n escapes; values parse as floats; histogram buckets are
// cumulative, end with le="+Inf" and agree with _count.
struct ParsedSample {
  // The name keeps its suffix, such as _bucket. Labels sit in a map, so their order in the text
  // does not matter in a comparison.
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};
// An empty help or type also means "not seen yet", which is how the parser notices a repeated or
// misplaced declaration.
struct ParsedFamily {
  std::string help, type;
  // Kept in text order; the histogram check depends on it.
  std::vector<ParsedSample> samples;
};
using Exposition = std::map<std::string, ParsedFamily>;

// Metric names may contain a colon, label names may not, and a digit is refused only in first
// place: "a1" passes, "1a" does not.
bool valid_name(std::string_view s, bool label) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The casts are needed because the character functions are undefined for negative char values,
    // which bytes above 127 can be.
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (!label && c == ':') ||
          (i > 0 && std::isdigit(static_cast<unsigned char>(c)))))
      return false;
  }
  return true;
}

// The infinities and NaN are matched by their exact spelling first; std::from_chars would refuse
// the leading plus of "+Inf".
double parse_value(const std::string& s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole string to be consumed, so "1.5x" is an error and not 1.5.
  if (ec != std::errc() || p != s.data() + s.size()) throw std::runtime_error("bad value: " + s);
  return v;
}

// Reads line by line, with `current` naming the family declared last; a sample is accepted only if
// it fits that family. Histogram totals are checked in a second pass, when all samples are in
// place. Empty text gives an empty map.
Exposition parse_exposition(const std::string& text) {
  // Tested on the raw text because getline returns an unfinished last line just like a finished
  // one.
  if (!text.empty() && text.back() != '\n') throw std::runtime_error("no final newline");
  Exposition out;
  std::string current;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) throw std::runtime_error("empty line");
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are 7 characters long and differ at index 2, 'H' or 'T'; the substr(7) below
      // relies on the same length.
      const bool help = line[2] == 'H';
      const std::string rest = line.substr(7);
      const auto sp = rest.find(' ');
      if (sp == std::string::npos) throw std::runtime_error("bad comment: " + line);
      const std::string name = rest.substr(0, sp), body = rest.substr(sp + 1);
      if (!valid_name(name, false)) throw std::runtime_error("bad family name: " + name);
      // The first HELP or TYPE line creates the family here.
      auto& f = out[name];
      if (help) {
        // HELP has to come first: a TYPE already stored for this name is as much an error as a
        // second HELP.
        if (!f.help.empty() || !f.type.empty()) throw std::runtime_error("HELP out of place: " + name);
        for (std::size_t i = 0; i < body.size(); ++i)
          if (body[i] == '\\' && (i + 1 >= body.size() || (body[i + 1] != '\\' && body[i + 1] != 'n')))
            throw std::runtime_error("bad HELP escape: " + line);
        // Stored as written, with its escapes not decoded, unlike label values.
        f.help = body;
      } else {
        // Samples already read under this name also make a TYPE line an error, since the type
        // decides how they are checked.
        if (!f.type.empty() || !f.samples.empty()) throw std::runtime_error("TYPE out of place: " + name);
        static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!types.count(body)) throw std::runtime_error("bad type: " + body);
        f.type = body;
      }
      // From here on, samples are measured against this family until the next declaration.
      current = name;
      continue;
    }
    // Indexing is fine here because empty lines were rejected above.
    if (line[0] == '#') throw std::runtime_error("unknown comment: " + line);
    ParsedSample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!valid_name(s.name, false)) throw std::runtime_error("bad sample name: " + line);
    if (i < line.size() && line[i] == '{') {
      ++i;
      // Each turn reads one name="value" pair and the comma after it, if any. The closing brace is
      // tested at the top of the loop, so {} without labels ends at once.
      while (true) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos) throw std::runtime_error("bad label: " + line);
        const std::string lname = line.substr(i, eq - i);
        if (!valid_name(lname, true)) throw std::runtime_error("bad label name: " + line);
        i = eq + 1;
        if (i >= line.size() || line[i] != '"') throw std::runtime_error("unquoted label: " + line);
        ++i;
        std::string value;
        // Runs to the first unescaped quote, so commas, braces and spaces inside a value are plain
        // text.
        for (;; ++i) {
          if (i >= line.size()) throw std::runtime_error("open label value: " + line);
          const char c = line[i];
          if (c == '"') {
            // The break skips the loop's own increment, so the closing quote is stepped over by
            // hand.
            ++i;
            break;
          }
          if (c == '\\') {
            if (i + 1 >= line.size()) throw std::runtime_error("bad escape: " + line);
            // Moves on to the escaped character; the loop's increment then passes it, so an
            // escaped quote cannot end the value.
            const char e = line[++i];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else throw std::runtime_error("bad escape: " + line);
          } else {
            value += c;
          }
        }
        // emplace leaves an existing entry alone and returns false, which is how a repeated label
        // shows up.
        if (!s.labels.emplace(lname, value).second) throw std::runtime_error("repeated label: " + line);
        if (i < line.size() && line[i] == ',') ++i;
        else if (i >= line.size() || line[i] != '}') throw std::runtime_error("bad label list: " + line);
      }
    }
    if (i >= line.size() || line[i] != ' ') throw std::runtime_error("no value: " + line);
    const std::string rest = line.substr(i + 1);
    // Exactly one space may follow the name and labels; a second would introduce a timestamp.
    if (rest.find(' ') != std::string::npos) throw std::runtime_error("timestamps are not written: " + line);
    s.value = parse_value(rest);
    if (current.empty()) throw std::runtime_error("sample before TYPE: " + line);
    const auto& fam = out[current];
    bool belongs = s.name == current;
    if (fam.type == "histogram") {
      // For a histogram the bare family name is no longer accepted, only the three suffixed ones.
      belongs = s.name == current + "_bucket" || s.name == current + "_sum" || s.name == current + "_count";
      // A map's count is 0 or 1, so it compares directly with the bool: le is required on buckets
      // and forbidden on _sum and _count.
      if ((s.name == current + "_bucket") != s.labels.count("le")) throw std::runtime_error("le misuse: " + line);
    }
    if (!belongs) throw std::runtime_error("sample outside its family: " + line);
    out[current].samples.push_back(std::move(s));
  }
  // Histogram consistency.
  for (const auto& [name, f] : out) {
    if (f.help.empty() && f.type.empty()) throw std::runtime_error("family without HELP/TYPE: " + name);
    if (f.type != "histogram") continue;
    // A last of -1 means that no bucket of the current series has been read. One family can hold
    // several series, one per label set, and each is expected as its buckets followed by its
    // _count, which resets both variables for the next.
    double last = -1, last_le = -INFINITY;
    for (const auto& s : f.samples) {
      if (s.name == name + "_bucket") {
        const double le = parse_value(s.labels.at("le"));
        // Each bucket includes the smaller ones, so values may stay level or rise: 0, 1, 1 passes
        // and 0, 2, 1 throws.
        if (last >= 0 && s.value < last) throw std::runtime_error("buckets not cumulative: " + name);
        last = s.value;
        last_le = le;
      } else if (s.name == name + "_count") {
        // The bucket read last must be the +Inf one and equal the count. A series without buckets
        // fails too, because last_le is then still -Inf.
        if (last_le != INFINITY || s.value != last) throw std::runtime_error("count/+Inf mismatch: " + name);
        last = -1;
        last_le = -INFINITY;
      }
    }
  }
  return out;
}

// Returns -1 when the family or series is absent, which no value checked here can be. The label
// set has to match completely, so leaving one label out finds nothing.
double value_of(const Exposition& e, const std::string& family, const std::string& sample,
                const std::map<std::string, std::string>& labels) {
  const auto it = e.find(family);
  if (it == e.end()) return -1;
  for (const auto& s : it->second.samples)
    if (s.name == sample && s.labels == labels) return s.value;
  return -1;
}

// A missing file reads as "", so an absent golden file shows up as a text difference.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Exposition with the two process gauges pinned, so the text is stable.
std::string stable_exposition(const m::MetricsRegistry& r) {
  std::string text = r.gather_to_string();
  auto pin = [&](const std::string& name) {
    // The leading newline and trailing space match only the sample line, not the HELP and TYPE
    // lines that also contain the name. Both gauges must be present in the text.
    const auto at = text.find("\n" + name + " ");
    const auto end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, name + " 0");
  };
  pin("zentu_process_threads");
  pin("zentu_process_resident_memory_bytes");
  return text;
}

}  // namespace

TEST(MetricsRegistryTest, FreshRegistryShowsPlainCollectorsOnly) {
  m::MetricsRegistry r;
  const auto e = parse_exposition(r.gather_to_string());
  EXPECT_GE(value_of(e, "zentu_process_threads", "zentu_process_threads", {}), 1);
  EXPECT_GT(value_of(e, "zentu_process_resident_memory_bytes", "zentu_process_resident_memory_bytes", {}), 0);
  EXPECT_EQ(value_of(e, "zentu_cache_entries", "zentu_cache_entries", {}), 0);
  EXPECT_EQ(e.at("zentu_budget_hits_total").help, "Total times the session token budget was exceeded (warn or block).");
  // A labelled collector has no family in the text, not even its HELP line, until a label set is
  // first used.
  for (const char* family : {"zentu_requests_total", "zentu_request_duration_seconds", "zentu_cache_key_strategy",
                             "zentu_redactions_total", "zentu_schema_unavailable_total"})
    EXPECT_EQ(e.count(family), 0u) << family;
  // 30 collectors, of which the 13 plain ones have a series from the start.
  EXPECT_EQ(e.size(), 13u);
}

TEST(MetricsRegistryTest, RecordOperations) {
  m::MetricsRegistry r;
  // Duration is seconds and nanoseconds, so this is 20 ms and falls under le="0.025". The 2 s hit
  // below lies above le="1", so that bucket stays 0 while the sum reads 2.
  r.record_request("openai", "gpt", "/v1/chat/completions", false, "miss", Duration{0, 20'000'000});
  r.record_request("openai", "gpt", "/v1/chat/completions", false, "hit", Duration{2, 0});
  // Zero bytes still count as a hit but create no replay-bytes series, which is why the lookup
  // further down expects -1.
  r.record_cache_hit("openai", 0);
  r.record_cache_hit("anthropic", 4096);
  r.record_error("openai", "timeout");
  // Only the 2xx, 4xx and 5xx cases here get a class of their own. 302, 101 and 600 all become
  // "error", which gives the count of 3 checked below.
  struct {
    std::uint16_t status;
    const char* cls;
  } statuses[] = {{302, "error"}, {101, "error"}, {599, "5xx"}, {404, "4xx"}, {200, "2xx"}, {600, "error"}};
  for (const auto& s : statuses) {
    EXPECT_EQ(m::status_class(s.status), s.cls) << s.status;
    r.record_upstream("openai", s.status, Duration{0, 1'000'000});
  }
  r.set_cache_key_strategy("WindowN", 4);

  const auto e = parse_exposition(r.gather_to_string());
  // Cache status is not a label of this counter, so the hit and the miss add up to 2 in one
  // series.
  EXPECT_EQ(value_of(e, "zentu_requests_total", "zentu_requests_total",
                     {{"provider", "openai"}, {"route", "/v1/chat/completions"}, {"stream", "false"}}),
            2);
  EXPECT_EQ(value_of(e, "zentu_request_duration_seconds", "zentu_request_duration_seconds_bucket",
                     {{"provider", "openai"}, {"cache_status", "miss"}, {"le", "0.025"}}),
            1);
  EXPECT_EQ(value_of(e, "zentu_request_duration_seconds", "zentu_request_duration_seconds_bucket",
                     {{"provider", "openai"}, {"cache_status", "hit"}, {"le", "1"}}),
            0);
  EXPECT_EQ(value_of(e, "zentu_request_duration_seconds", "zentu_request_duration_seconds_sum",
                     {{"provider", "openai"}, {"cache_status", "hit"}}),
            2);
  EXPECT_EQ(value_of(e, "zentu_upstream_duration_seconds", "zentu_upstream_duration_seconds_count",
                     {{"provider", "openai"}, {"status_class", "error"}}),
            3);
  EXPECT_EQ(value_of(e, "zentu_cache_hits_total", "zentu_cache_hits_total", {{"provider", "openai"}}), 1);
  EXPECT_EQ(value_of(e, "zentu_cache_replay_bytes_total", "zentu_cache_replay_bytes_total", {{"provider", "openai"}}),
            -1);
  EXPECT_EQ(value_of(e, "zentu_cache_replay_bytes_total", "zentu_cache_replay_bytes_total",
                     {{"provider", "anthropic"}}),
            4096);
  EXPECT_EQ(value_of(e, "zentu_errors_total", "zentu_errors_total",
                     {{"provider", "openai"}, {"error_class", "timeout"}}),
            1);
  // The setting is carried in the labels, and the sample itself is just 1.
  EXPECT_EQ(value_of(e, "zentu_cache_key_strategy", "zentu_cache_key_strategy",
                     {{"strategy", "WindowN"}, {"window_size", "4"}}),
            1);
}

TEST(MetricsRegistryTest, ClonesShareCollectorsAndDashboard) {
  m::MetricsRegistry a;
  // The copy points at the same collectors, so one increment through each gives 2 when read
  // through either.
  m::MetricsRegistry b = a;
  a.injections_detected_total->inc();
  b.injections_detected_total->inc();
  b.record_request("openai", "m", "/v1/messages", true, "hit", Duration{});
  b.usd_per_token = 1;  // a plain field: copied, not shared
  const auto e = parse_exposition(a.gather_to_string());
  EXPECT_EQ(value_of(e, "zentu_injections_detected_total", "zentu_injections_detected_total", {}), 2);
  // The request was recorded through b and is read through a, so the dashboard is shared as well.
  EXPECT_EQ(a.snapshot().recent_requests.size(), 1u);
  EXPECT_EQ(a.usd_per_token, m::MetricsRegistry::kDefaultUsdPerToken);
}

TEST(MetricsRegistryTest, ConfiguredPrice) {
  // Negative, infinite and NaN prices fall back to the default of 0.000015, while 0 is a valid
  // price. The -0.0 row passes with either sign of zero, since they compare equal.
  struct {
    double configured, want;
  } cases[] = {{-1, 0.000015}, {INFINITY, 0.000015}, {NAN, 0.000015}, {0, 0}, {-0.0, 0}, {0.5, 0.5}};
  for (const auto& c : cases) {
    m::MetricsRegistry r;
    r.set_usd_per_token(c.configured);
    EXPECT_EQ(r.usd_per_token, c.want) << c.configured;
  }
}

TEST(MetricsRegistryTest, LabelValuesAreEscapedAndInvalidUtf8EmptiesTheScrape) {
  m::MetricsRegistry r;
  // Holds a quote, a backslash and a newline, the three characters that need escaping. The parser
  // decodes them, so the lookup uses the raw string.
  r.record_error("a\"b\\c\nd", "x");
  const auto e = parse_exposition(r.gather_to_string());
  EXPECT_EQ(value_of(e, "zentu_errors_total", "zentu_errors_total", {{"provider", "a\"b\\c\nd"}, {"error_class", "x"}}),
            1);
  // The byte 0xFF cannot occur in UTF-8. One such label makes the whole text empty, including the
  // valid series recorded before it.
  r.record_error("\xff", "x");
  EXPECT_EQ(r.gather_to_string(), "");
}

TEST(MetricsRegistryTest, ConcurrentUpdatesAreAllCounted) {
  m::MetricsRegistry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Odd threads use one provider and even threads the other, so each gets 2 x 1000 = 2000,
        // while the unlabelled counter reaches 4000.
        r.record_error(t % 2 ? "openai" : "anthropic", "upstream");
        r.budget_hits_total->inc();
        r.request_body_bytes->with_label_values({"openai"}).observe(2000);
        // Gathers while the other threads are updating; the text is dropped, since only the final
        // totals are predictable.
        if (i % 100 == 0) (void)r.gather_to_string();
      }
    });
  // All updates are finished after the joins, so the counts below can be exact.
  for (auto& t : threads) t.join();
  const auto e = parse_exposition(r.gather_to_string());
  EXPECT_EQ(value_of(e, "zentu_budget_hits_total", "zentu_budget_hits_total", {}), 4000);
  EXPECT_EQ(value_of(e, "zentu_errors_total", "zentu_errors_total",
                     {{"provider", "openai"}, {"error_class", "upstream"}}),
            2000);
  EXPECT_EQ(value_of(e, "zentu_request_body_bytes", "zentu_request_body_bytes_count", {{"provider", "openai"}}), 4000);
  // Each observation was 2000, above this bound, so the bucket stays empty although the count is
  // 4000.
  EXPECT_EQ(value_of(e, "zentu_request_body_bytes", "zentu_request_body_bytes_bucket",
                     {{"provider", "openai"}, {"le", "1024"}}),
            0);
}

TEST(MetricsRegistryTest, GoldenExpositionWithEveryCollector) {
  // Labelled collectors appear only after an update, so each of them is touched below to reach all
  // 30 families. A new collector needs an update here, a higher count and a renewed golden file.
  m::MetricsRegistry r;
  r.record_request("openai", "gpt-4o", "/v1/chat/completions", true, "hit", Duration{0, 7'000'000});
  r.record_upstream("anthropic", 200, Duration{1, 500'000'000});
  r.request_body_bytes->with_label_values({"openai"}).observe(5000);
  r.record_error("openai", "parse");
  r.record_cache_hit("openai", 2048);
  r.cache_misses_total->with_label_values({"anthropic"}).inc();
  r.cache_stores_total->with_label_values({"openai"}).inc();
  r.cache_entries->set(12);
  r.cache_evictions_total->with_label_values({"ttl"}).inc();
  r.compressor_blocks_stripped_total->inc_by(3);
  r.compressor_bytes_saved_total->inc_by(1234.5);
  r.compressor_scopes_active->set(2);
  r.compressor_scope_evictions_total->with_label_values({"capacity"}).inc();
  r.redactions_total->with_label_values({"aws_key"}).inc_by(2);
  r.redaction_restores_total->inc();
  r.scope_mode_total->with_label_values({"header"}).inc();
  r.trusted_peer_rejections_total->inc();
  r.set_cache_key_strategy("LatestOnly", 8);
  r.injections_detected_total->inc();
  r.injections_blocked_total->inc();
  r.agent_loops_stopped_total->inc();
  r.budget_hits_total->inc();
  r.schema_unavailable_total->with_label_values({"deadline"}).inc();
  r.schema_queue_saturated_total->inc();
  r.schema_validation_duration_seconds->with_label_values({"ok"}).observe(0.0001);
  r.schema_compile_duration_seconds->with_label_values({"ok"}).observe(0.3);

  const std::string text = stable_exposition(r);
  // Parsing first means that a golden file cannot bless text that breaks the format.
  const auto e = parse_exposition(text);
  EXPECT_EQ(e.size(), 30u);
  const std::string golden_path = std::string(ZENTU_METRICS_TEST_DIR) + "/golden_exposition.txt";
  // With the variable set, the file is rewritten and closed before the comparison reads it back,
  // so that run compares the text with itself.
  if (std::getenv("ZENTU_UPDATE_GOLDEN")) std::ofstream(golden_path) << text;
  EXPECT_EQ(text, read_file(golden_path));
}

TEST(DashboardTest, WindowRecentRowsAndTotals) {
  using namespace std::chrono;
  m::MetricsRegistry r;
  auto fresh = r.snapshot();
  // With no outcomes the rate is 0, not the NaN that 0/0 would give.
  EXPECT_EQ(fresh.cache_hit_rate_5m, 0);
  EXPECT_EQ(fresh.requests_total, 0);
  EXPECT_EQ(fresh.estimated_dollars_saved, 0);
  EXPECT_TRUE(fresh.recent_requests.empty());

  // 1700000000 s is 19675 days of 86400 s plus 80000 s, or 22:13:20. The 123456789 ns are cut to
  // .123 in the text.
  const auto t0 = system_clock::time_point(seconds(1700000000)) + nanoseconds(123456789);
  // At 301 s this hit is too old for the window, but it still counts in the total and in the
  // recent rows.
  r.record_request_at("openai", "m0", "/v1/chat/completions", false, "hit", Duration{}, t0 - seconds(301));
  // "semantic" counts as a hit and "blocked" as neither, so the window holds 3 hits and 1 miss, a
  // rate of 3/4.
  for (const char* status : {"hit", "semantic", "hit", "miss", "blocked"})
    r.record_request_at("openai", status, "/v1/chat/completions", false, status, Duration{}, t0);
  r.record_cache_hit("openai", 4096);
  auto s = r.snapshot_at(t0);
  EXPECT_EQ(s.cache_hits_5m, 3u);
  EXPECT_EQ(s.cache_misses_5m, 1u);
  EXPECT_DOUBLE_EQ(s.cache_hit_rate_5m, 0.75);
  // 4096 replayed bytes at four bytes per token are 1024 tokens, times the default price of
  // 0.000015.
  EXPECT_DOUBLE_EQ(s.estimated_dollars_saved, 0.01536);
  EXPECT_EQ(s.requests_total, 6);
  EXPECT_EQ(s.updated_at, "UTC days since epoch: 19675 22:13:20.123Z");
  ASSERT_EQ(s.recent_requests.size(), 6u);
  // Rows are newest first, so the last request recorded leads.
  EXPECT_EQ(s.recent_requests[0].cache_status, "blocked");

  // Brings the rows to 17, of which the newest ten are kept: n10 down to n1, with n0 and the first
  // six gone.
  for (int i = 0; i < 11; ++i)
    r.record_request_at("anthropic", "n" + std::to_string(i), "/v1/messages", true, "x", Duration{}, t0);
  s = r.snapshot_at(t0);
  ASSERT_EQ(s.recent_requests.size(), 10u);
  EXPECT_EQ(s.recent_requests.front().model, "n10");
  EXPECT_EQ(s.recent_requests.back().model, "n1");

  const std::string json = zentu::json::to_compact(s.to_json());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  // Keys come out in alphabetical order; totals are written as floats (0.0) and window counts as
  // integers (3).
  EXPECT_EQ(json.rfind("{\"agent_loops_stopped_total\":0.0,\"budget_hits_total\":0.0,", 0), 0u) << json;
  EXPECT_NE(json.find("\"requests_total\":17.0,\"updated_at\":\"UTC days since epoch: 19675 22:13:20.123Z\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"cache_hits_5m\":3,"), std::string::npos);
  EXPECT_NE(json.find(R"({"at":"UTC days since epoch: 19675 22:13:20.123Z","cache_status":"x","model":"n10",)"
                      R"("provider":"anthropic","route":"/v1/messages"})"),
            std::string::npos);
}

TEST(DashboardTest, WindowCountsEachOutcomeForThreeHundredSecondsAtLeast) {
  using namespace std::chrono;
  // The window works in whole seconds, so the 0.4 s offset matters. An age of 300.5 s ends at .9
  // of the 300th second and still counts; 300.6 s reaches the 301st second and drops out.
  const auto t0 = system_clock::time_point(seconds(1700000000)) + milliseconds(400);
  struct Case {
    const char* name;
    system_clock::duration age;  // of the outcome when the snapshot is taken
    bool counted;
  };
  const Case cases[] = {
      {"just recorded", seconds(0), true},
      {"exactly 300 s old", seconds(300), true},
      {"300 s old, its second not yet over", seconds(300) + milliseconds(500), true},
      {"its second ended 300 s ago", seconds(300) + milliseconds(600), false},
      {"301 s old", seconds(301), false},
  };
  for (const auto& c : cases) {
    // A new registry per case, so the count can only be 0 or 1.
    m::MetricsRegistry r;
    r.record_request_at("openai", "m", "/v1/chat/completions", true, "hit", Duration{}, t0);
    const auto s = r.snapshot_at(t0 + c.age);
    EXPECT_EQ(s.cache_hits_5m, c.counted ? 1u : 0u) << c.name;
  }
}

TEST(DashboardTest, WindowMemoryDoesNotGrowWithTheRequestRate) {
  using namespace std::chrono;
  m::MetricsRegistry r;
  const auto t0 = system_clock::time_point(seconds(1700000000));
  // 100 requests per second for ten minutes, one in four a hit.
  for (int ms = 0; ms < 600'000; ms += 10)
    r.record_request_at("openai", "m", "/v1/chat/completions", true, ms % 40 == 0 ? "hit" : "miss", Duration{},
                        t0 + milliseconds(ms));
  // One entry per second, not per request: the current second and the 300 before it.
  EXPECT_LE(r.dashboard->window.size(), 301u);
  // At second 600 the window reaches back to second 300. Requests ran through second 599, which
  // leaves 300 seconds of 100 requests, or 30,000, with 25 hits per second making 7,500.
  const auto s = r.snapshot_at(t0 + seconds(600));
  EXPECT_EQ(s.cache_hits_5m + s.cache_misses_5m, 30'000u);
  EXPECT_EQ(s.cache_hits_5m, 7'500u);
}

TEST(DashboardTest, TimeTextBeforeEpochIsDayZero) {
  using namespace std::chrono;
  // A time before the epoch is clamped as a whole: the time of day is zero too, not 23:59:55.
  EXPECT_EQ(m::dashboard_time_text(system_clock::time_point(seconds(-5))), "UTC days since epoch: 0 00:00:00.000Z");
}

namespace {

std::string exposition_line(const std::string& text, const std::string& prefix) {
  // The added newline lets the first line match as well. It also shifts positions by one, so the
  // place found is already the start of the line in the original text.
  const auto at = ("\n" + text).find("\n" + prefix);
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at);
  return text.substr(at, end - at);
}

}  // namespace

TEST(SchemaTelemetrySinkTest, EventsOfTheSchemaLibraryChangeTheFourCollectors) {
  namespace telemetry = zentu_schema::telemetry;
  zentu::metrics::MetricsRegistry registry;
  // Another sink first: installing the registry's replaces it.
  int other = 0;
  telemetry::hook_slot().install([&](const telemetry::SchemaTelemetryEvent&) { ++other; });
  registry.install_schema_telemetry();
  // 1.5 s, above le="1" and within le="2.5"; the 3 ms compile time below falls under le="0.005".
  telemetry::record_validation_latency({1, 500'000'000});
  telemetry::record_compile_latency({0, 3'000'000});
  // A full queue changes two collectors: the unavailable counter under "queue_full" and the
  // separate saturation counter.
  telemetry::record_unavailable(telemetry::UnavailableCause::QueueFull);
  telemetry::record_unavailable(telemetry::UnavailableCause::Deadline);
  // Detaches the registry from the slot, so the "deadline" count stays at 1 despite the event that
  // follows.
  telemetry::hook_slot().install(nullptr);
  telemetry::record_unavailable(telemetry::UnavailableCause::Deadline);  // not seen any more
  EXPECT_EQ(other, 0);

  const std::string text = registry.gather_to_string();
  for (const char* line : {
           R"(zentu_schema_validation_duration_seconds_bucket{result="ok",le="1"} 0)",
           R"(zentu_schema_validation_duration_seconds_bucket{result="ok",le="2.5"} 1)",
           R"(zentu_schema_validation_duration_seconds_sum{result="ok"} 1.5)",
           R"(zentu_schema_compile_duration_seconds_bucket{result="ok",le="0.005"} 1)",
           R"(zentu_schema_unavailable_total{cause="deadline"} 1)",
           R"(zentu_schema_unavailable_total{cause="queue_full"} 1)",
           "zentu_schema_queue_saturated_total 1",
       })
    EXPECT_EQ(exposition_line(text, line), line) << text;
  // The free function has the same effect.
  zentu::metrics::record_schema_event(registry, telemetry::SchemaTelemetryEvent::queue_saturated());
  // 1 from the full queue above plus 1 from the direct call.
  EXPECT_EQ(registry.schema_queue_saturated_total->get(), 2.0);
}

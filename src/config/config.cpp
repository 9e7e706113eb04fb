/*
 * Builds the program's Config from environment variables laid over the built-in defaults.
 * Config::load reads each variable through a typed helper, and these rest on env_text, which
 * treats text that is not valid UTF-8 as unset. Numbers, switches and durations that cannot be
 * read leave the default in place without a message. Within load the order matters where settings
 * interact: a profile is applied after the settings it overrides.
 */
#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "telemetry/log.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace zentu::config {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::config";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds b to a; false on overflow of the duration range.
bool add_duration(Duration& a, const Duration& b) {
  std::uint64_t nanos = static_cast<std::uint64_t>(a.nanos) + b.nanos;
  std::uint64_t carry = nanos / 1'000'000'000;
  if (a.secs > kU64Max - b.secs) return false;
  std::uint64_t secs = a.secs + b.secs;
  if (secs > kU64Max - carry) return false;
  a.secs = secs + carry;
  a.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return true;
}

// For settings where an empty variable means the same as none. Only the empty string counts; white
// space is returned as text.
std::optional<std::string> optional_text(std::string_view name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Unlike optional_text, a variable that is set but empty replaces the default with the empty
// string.
std::string text_or(std::string_view name, std::string def) {
  auto v = env_text(name);
  return v ? *v : std::move(def);
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. The value is copied
  // out below because a later change to the environment may invalidate the pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string_view sv(v);
  if (!util::unicode::is_valid_utf8(sv)) return std::nullopt;
  return std::string(sv);
}

// Accepts decimal digits after at most one "+". White space, a minus sign, a lone "+" and values
// beyond 64 bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it, since the product could wrap.
    // With v at 1844674407370955161 a final 5 still fits, but for a 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only the exact words "true" and "false" count; "1", "TRUE" or "true " with a space gives the
// default.
bool env_bool(std::string_view name, bool def) {
  auto v = env_text(name);
  if (!v) return def;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return def;
}

std::uint64_t env_u64(std::string_view name, std::uint64_t def) {
  auto v = env_text(name);
  if (!v) return def;
  auto n = parse_u64(*v);
  return n ? *n : def;
}

// For settings where zero is not usable: an explicit 0 is treated like an unset variable.
std::uint64_t env_u64_nonzero(std::string_view name, std::uint64_t def) {
  std::uint64_t v = env_u64(name, def);
  return v == 0 ? def : v;
}

std::uint32_t env_u32(std::string_view name, std::uint32_t def) {
  std::uint64_t v = env_u64(name, def);
  // Refused rather than cut down: 4294967296 cast to 32 bits would become 0.
  if (v > std::numeric_limits<std::uint32_t>::max()) return def;
  return static_cast<std::uint32_t>(v);
}

std::optional<Duration> parse_duration(std::string_view digits, std::string_view unit) {
  auto n = parse_u64(digits);
  // parse_u64 allows a leading "+", but a duration may not have one, so it is refused here.
  if (!n || digits.empty() || digits.front() == '+') return std::nullopt;
  std::uint64_t v = *n;
  if (unit == "h") {
    // Dividing the maximum first finds an overflow before the multiplication could wrap.
    if (v > kU64Max / 3600) return std::nullopt;
    return Duration{v * 3600, 0};
  }
  if (unit == "m") {
    if (v > kU64Max / 60) return std::nullopt;
    return Duration{v * 60, 0};
  }
  if (unit == "s") return Duration{v, 0};
  // The remainder becomes nanoseconds: 1500 gives 1 second and 500 * 1,000,000 = 500,000,000 ns.
  // The smaller units below split the same way and cannot overflow.
  if (unit == "ms") return Duration{v / 1000, static_cast<std::uint32_t>((v % 1000) * 1'000'000)};
  if (unit == "us" || unit == "\xC2\xB5s")
    return Duration{v / 1'000'000, static_cast<std::uint32_t>((v % 1'000'000) * 1000)};
  if (unit == "ns") return Duration{v / 1'000'000'000, static_cast<std::uint32_t>(v % 1'000'000'000)};
  return std::nullopt;
}

// Reads number and unit pairs with nothing between them and adds them up: "1h30m" is 3600 + 1800 =
// 5400 seconds. Units may come in any order and repeat. A number without a unit, white space, a
// fraction or an overflow makes the whole text invalid.
std::optional<Duration> parse_duration_components(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Duration total{};
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || i == text.size()) return std::nullopt;
    std::string_view digits = text.substr(start, i - start);
    std::string_view rest = text.substr(i);
    std::string_view unit;
    // Longer units first, so "1ms" is a millisecond and not a minute.
    for (std::string_view u : {"ms", "\xC2\xB5s", "us", "ns", "h", "s", "m"}) {
      if (rest.starts_with(u)) {
        unit = u;
        break;
      }
    }
    if (unit.empty()) return std::nullopt;
    auto d = parse_duration(digits, unit);
    if (!d || !add_duration(total, *d)) return std::nullopt;
    i += unit.size();
  }
  // A zero total counts as invalid, so parse_env_duration answers "0s" with the default.
  if (total.is_zero()) return std::nullopt;
  return total;
}

// A bare number is tried first, as milliseconds when the variable's name ends in "_MS" and as
// seconds otherwise; anything else must carry units, which then decide whatever the name says. A
// bare "0" is accepted as a zero duration, while "0s" falls back to `def`.
Duration parse_env_duration(std::string_view name, Duration def) {
  auto v = env_text(name);
  if (!v || v->empty()) return def;
  if (auto n = parse_u64(*v)) {
    if (name.ends_with("_MS")) return Duration::from_millis(*n);
    return Duration::from_secs(*n);
  }
  auto d = parse_duration_components(*v);
  return d ? *d : def;
}

// Checks the form by hand first, then lets from_chars compute the value. "5", ".5", "5." and
// "2e-6" pass; an empty text, a lone sign and an exponent without digits do not.
std::optional<double> parse_price(std::string_view text) {
  // Only plain decimal forms; the infinity and not-a-number words are never
  // acceptable prices, so they need no special reading.
  std::string_view t = text;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // from_chars takes a leading minus but not a plus, so the plus is cut. `text` cannot be empty
  // here, because at least one digit was found above.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double v = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), v);
  // from_chars reports a too large and a too small number with the same code and leaves `v`
  // unwritten, so the sign of the exponent has to tell them apart: "1e-400" becomes 0, "1e400" is
  // refused.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is infinite and refused below.
    bool tiny = false;
    for (std::size_t k = 0; k < number.size(); ++k)
      if ((number[k] == 'e' || number[k] == 'E') && k + 1 < number.size() && number[k + 1] == '-') tiny = true;
    if (!tiny) return std::nullopt;
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  // The minus sign was allowed through the form check, so negative prices are refused only here.
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  if (v == 0) v = 0.0;  // minus zero counts as zero
  return v;
}

// A missing or blank HOME gives a path relative to the working directory, so the place then
// depends on where the program is started.
std::string default_state_dir() {
  auto home = env_text("HOME");
  if (home && !util::unicode::is_blank(*home)) return *home + "/.zentu";
  return "./.zentu";
}

Config Config::load() {
  // Every reader below passes the current field as its fallback or leaves the field alone, so the
  // defaults must be in place first.
  Config c = defaults();

  std::string profile = text_or("ZENTU_PROFILE", "");
  c.cache_key_strategy = parse_cache_key_strategy(text_or("ZENTU_CACHE_KEY_STRATEGY", ""));
  c.enable_redaction = env_bool("ZENTU_ENABLE_REDACTION", c.enable_redaction);
  c.enable_compression = env_bool("ZENTU_ENABLE_COMPRESSION", c.enable_compression);
  // A profile wins over the individual variables read above: "cursor" turns compression on even
  // with ZENTU_ENABLE_COMPRESSION set to "false", and each of the three sets the key strategy
  // whatever ZENTU_CACHE_KEY_STRATEGY says. Names must match exactly; an unknown profile changes
  // nothing.
  if (profile == "continue") {
    c.cache_key_strategy = CacheKeyStrategy::WindowN;
  } else if (profile == "copilot") {
    c.cache_key_strategy = CacheKeyStrategy::FullDigest;
  } else if (profile == "cursor") {
    c.cache_key_strategy = CacheKeyStrategy::WindowN;
    c.enable_compression = true;
  }
  if (!c.enable_redaction)
    ZLOG_WARN(kTarget, "PII redaction is disabled; secrets may be forwarded upstream", {"profile", profile});

  if (auto v = optional_text("ZENTU_FALLBACK_URL")) {
    if (util::url::parse_absolute(*v)) {
      c.fallback_url = *v;
    } else {
      ZLOG_WARN(kTarget, "invalid ZENTU_FALLBACK_URL; failover disabled", {"value", *v});
    }
  }

  std::string mode_text = "enforce";
  // The first variable with text that is not blank wins, in this order. Its value is then final: a
  // later name is not tried even if the mode parser does not know the text.
  for (std::string_view name : {"ZENTU_MODE", "ZENTU_ENFORCEMENT_MODE", "ZENTU_KILL_SWITCH_MODE"}) {
    auto v = env_text(name);
    if (v && !util::unicode::is_blank(*v)) {
      mode_text = *v;
      break;
    }
  }
  c.enforcement_mode = zentu_types::mode::EnforcementMode::parse(mode_text);
  // Derived from the parsed mode, so the two fields agree when load returns.
  c.enforce = c.enforcement_mode == zentu_types::mode::EnforcementMode::Enforce;

  c.listen_addr = text_or("ZENTU_LISTEN_ADDR", c.listen_addr);
  c.upstream_url = text_or("ZENTU_UPSTREAM_URL", c.upstream_url);
  c.fallback_model = optional_text("ZENTU_FALLBACK_MODEL");
  c.cache_db = text_or("ZENTU_CACHE_DB", c.cache_db);
  c.cache_ttl = parse_env_duration("ZENTU_CACHE_TTL", c.cache_ttl);
  c.eviction_interval = parse_env_duration("ZENTU_EVICTION_INTERVAL", c.eviction_interval);
  // The name ends in "_MS", so a bare 250 here means 250 milliseconds, while the same number in
  // ZENTU_CACHE_TTL means seconds.
  c.cache_hit_delay = parse_env_duration("ZENTU_CACHE_HIT_DELAY_MS", c.cache_hit_delay);
  c.enable_cache = env_bool("ZENTU_ENABLE_CACHE", c.enable_cache);
  c.enable_shrink = env_bool("ZENTU_ENABLE_SHRINK", c.enable_shrink);
  c.enable_vector_cache = env_bool("ZENTU_ENABLE_VECTOR_CACHE", c.enable_vector_cache);
  c.trust_upstream_gateway = env_bool("ZENTU_TRUST_UPSTREAM_GATEWAY", c.trust_upstream_gateway);
  c.trusted_proxy_cidrs = text_or("ZENTU_TRUSTED_PROXY_CIDRS", c.trusted_proxy_cidrs);
  // Zero is let through, unlike for the window size below; the StateTracker constructor reads a 0
  // as its own default.
  c.compressor_max_scopes = env_u64("ZENTU_COMPRESSOR_MAX_SCOPES", c.compressor_max_scopes);
  c.compressor_scope_ttl = parse_env_duration("ZENTU_COMPRESSOR_SCOPE_TTL", c.compressor_scope_ttl);
  c.cache_window_size = env_u64_nonzero("ZENTU_CACHE_WINDOW_SIZE", c.cache_window_size);
  c.metrics_addr = text_or("ZENTU_METRICS_ADDR", c.metrics_addr);
  c.enable_metrics = env_bool("ZENTU_ENABLE_METRICS", c.enable_metrics);
  c.local_model_pattern = optional_text("ZENTU_LOCAL_MODEL_PATTERN");
  c.local_upstream_url = optional_text("ZENTU_LOCAL_UPSTREAM_URL");
  c.moe_default_model = text_or("ZENTU_MOE_DEFAULT_MODEL", c.moe_default_model);
  c.cheap_model = optional_text("ZENTU_CHEAP_MODEL");
  c.cheap_model_url = optional_text("ZENTU_CHEAP_MODEL_URL");
  c.tool_loop_threshold = env_u32("ZENTU_TOOL_LOOP_THRESHOLD", c.tool_loop_threshold);
  c.circuit_breaker_threshold = env_u32("ZENTU_CIRCUIT_BREAKER_THRESHOLD", c.circuit_breaker_threshold);
  c.circuit_breaker_window_secs = env_u64("ZENTU_CIRCUIT_BREAKER_WINDOW_SECS", c.circuit_breaker_window_secs);
  c.max_requests_per_minute = env_u32("ZENTU_MAX_REQUESTS_PER_MINUTE", c.max_requests_per_minute);
  c.max_tool_rounds = env_u32("ZENTU_MAX_TOOL_ROUNDS", c.max_tool_rounds);
  c.enable_flight_recorder = env_bool("ZENTU_ENABLE_FLIGHT_RECORDER", c.enable_flight_recorder);
  c.flight_recorder_capacity = env_u64_nonzero("ZENTU_FLIGHT_RECORDER_CAPACITY", c.flight_recorder_capacity);
  c.flight_recorder_max_age_secs = env_u64("ZENTU_FLIGHT_RECORDER_MAX_AGE_SECS", c.flight_recorder_max_age_secs);
  c.state_dir = optional_text("ZENTU_STATE_DIR").value_or(default_state_dir());  // empty means unset
  // An empty variable leaves this unset, so the field never holds an empty token taken from the
  // environment.
  c.control_token = optional_text("ZENTU_CONTROL_TOKEN");
  c.chain_auto_kill = env_bool("ZENTU_CHAIN_AUTO_KILL", c.chain_auto_kill);
  c.enable_injection_scan = env_bool("ZENTU_ENABLE_INJECTION_SCAN", c.enable_injection_scan);
  c.injection_block = env_bool("ZENTU_INJECTION_BLOCK", c.injection_block);
  c.session_token_budget = env_u64("ZENTU_SESSION_TOKEN_BUDGET", c.session_token_budget);
  c.budget_block = env_bool("ZENTU_BUDGET_BLOCK", c.budget_block);
  c.max_thinking_tokens = env_u64("ZENTU_MAX_THINKING_TOKENS", c.max_thinking_tokens);
  c.reasoning_block = env_bool("ZENTU_REASONING_BLOCK", c.reasoning_block);
  c.enable_tool_cache = env_bool("ZENTU_ENABLE_TOOL_CACHE", c.enable_tool_cache);
  c.tool_cache_read_ttl_secs = env_u64("ZENTU_TOOL_CACHE_READ_TTL_SECS", c.tool_cache_read_ttl_secs);
  c.tool_cache_status_ttl_secs = env_u64("ZENTU_TOOL_CACHE_STATUS_TTL_SECS", c.tool_cache_status_ttl_secs);
  c.tool_cache_search_ttl_secs = env_u64("ZENTU_TOOL_CACHE_SEARCH_TTL_SECS", c.tool_cache_search_ttl_secs);
  if (auto v = env_text("ZENTU_DASHBOARD_USD_PER_TOKEN")) {
    // A price that cannot be read keeps the default, but an explicit 0 is a valid price and
    // replaces it.
    if (auto p = parse_price(*v)) c.dashboard_usd_per_token = *p;
  }
  if (auto v = optional_text("ZENTU_WASM_PLUGINS")) {
    std::string_view s = *v;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      std::string_view piece =
          s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // White space around a piece is cut, so "a.wasm, b.wasm" gives "a.wasm" and "b.wasm". The
      // last piece has no comma after it and must be added before the loop ends, which is why the
      // test for the end follows this line.
      c.wasm_plugins.emplace_back(util::unicode::trim(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  c.wasm_timeout_ms = env_u64("ZENTU_WASM_TIMEOUT_MS", c.wasm_timeout_ms);
  c.wasm_fail_closed = env_bool("ZENTU_WASM_FAIL_CLOSED", c.wasm_fail_closed);
  c.wasm_allow_credential_headers = env_bool("ZENTU_WASM_ALLOW_CREDENTIAL_HEADERS", c.wasm_allow_credential_headers);
  c.otel_endpoint = optional_text("ZENTU_OTEL_ENDPOINT");
  c.redis_url = optional_text("ZENTU_REDIS_URL");
  c.bridge_token = optional_text("ZENTU_BRIDGE_TOKEN");
  c.upstream_api_key = optional_text("ZENTU_UPSTREAM_API_KEY");
  return c;
}

}  // namespace zentu::config

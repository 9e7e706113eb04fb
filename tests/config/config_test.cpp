/*
 * Checks how Config::load() turns environment variables into settings: the defaults, the spellings
 * each kind of value accepts, what falls back, and the warnings logged on the way. The table tests
 * give each row its own EnvGuard, set the variables, load a fresh Config and compare the field the
 * row is about. Variables have to be set before the load, and a LogCapture has to exist before it
 * too, since events reach a test only through the sink that the capture installs. Some tests
 * examine the captured events, while others hold a capture just to keep expected warnings out of
 * the test output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/env_guard.hpp"
#include "telemetry/log.hpp"

using zentu::config::Config;
using zentu::config::Duration;
using zentu::test::EnvGuard;
namespace zlog = zentu::telemetry::log;
using Strategy = zentu::config::CacheKeyStrategy;
using Mode = zentu_types::mode::EnforcementMode;

namespace {

// Owned copy of one log event. The sink receives the event by reference, so the texts are copied
// into strings that can still be compared after the logging call has returned. Fields stay in a
// vector of pairs, which keeps their order and any repeated name.
struct Captured {
  std::string level, target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Captures log events for the life of the object.
class LogCapture {
 public:
  // Opens the filter to trace level before the sink goes in, so a test that expects no events also
  // covers the low levels.
  LogCapture() {
    zlog::set_filter(*zlog::Filter::parse("trace"));
    // The sink holds a pointer to this object, so a capture has to stay at one address while
    // installed and be destroyed before another takes over.
    zlog::set_sink([this](const zlog::Event& e) {
      Captured c{std::string(zlog::level_name(e.level)), std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
      events.push_back(std::move(c));
    });
  }
  // The sink that points at this object is replaced first, before the events vector is destroyed.
  // The filter then returns to the default one, not to the one in force before the capture, so
  // captures are not meant to be nested.
  ~LogCapture() {
    zlog::set_sink(nullptr);
    zlog::set_filter(zlog::Filter::default_filter());
  }
  std::vector<Captured> events;
};

// Takes the guard from the caller instead of making one, so the variables belong to the caller's
// scope and not to this call. The caller creates one guard per scenario and keeps it for the
// checks that follow.
Config load_with(EnvGuard& env, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) env.set(k, v);
  return Config::load();
}

}  // namespace

TEST(Config, DefaultsWithoutEnvironment) {
  EnvGuard env;
  // The default state directory is built from HOME, so it is pinned here; otherwise the expected
  // "/home/dev/.zentu" would depend on the machine running the test.
  env.set("HOME", "/home/dev");
  LogCapture logs;
  Config c = Config::load();
  // Defaults have to load silently. A new setting that warns when it is unset would fail here.
  EXPECT_TRUE(logs.events.empty());
  EXPECT_EQ(c.cache_key_strategy, Strategy::WindowN);
  EXPECT_TRUE(c.enable_redaction);
  EXPECT_TRUE(c.enable_compression);
  // Optional settings are checked for having no value, which differs from a plain text setting
  // whose default is empty, such as trusted_proxy_cidrs below.
  EXPECT_FALSE(c.fallback_url);
  EXPECT_EQ(c.enforcement_mode, Mode::Enforce);
  EXPECT_TRUE(c.enforce);
  EXPECT_EQ(c.listen_addr, "127.0.0.1:8080");
  EXPECT_EQ(c.upstream_url, "http://127.0.0.1:9000");
  EXPECT_FALSE(c.fallback_model);
  EXPECT_EQ(c.cache_db, "./zentu-cache.db");
  // One day, 24 * 3600 s. The Durations test uses the same number to recognise a refused text, so
  // both change together.
  EXPECT_EQ(c.cache_ttl, Duration::from_secs(86400));
  EXPECT_EQ(c.eviction_interval, Duration::from_secs(600));
  EXPECT_EQ(c.cache_hit_delay, Duration::from_millis(2));
  EXPECT_TRUE(c.enable_cache);
  EXPECT_TRUE(c.enable_shrink);
  EXPECT_FALSE(c.enable_vector_cache);
  EXPECT_FALSE(c.trust_upstream_gateway);
  EXPECT_EQ(c.trusted_proxy_cidrs, "");
  EXPECT_EQ(c.compressor_max_scopes, 10000u);
  EXPECT_EQ(c.compressor_scope_ttl, Duration::from_secs(3600));
  EXPECT_EQ(c.cache_window_size, 4u);
  EXPECT_EQ(c.metrics_addr, "127.0.0.1:9090");
  EXPECT_TRUE(c.enable_metrics);
  EXPECT_EQ(c.moe_default_model, "llama3");
  EXPECT_EQ(c.tool_loop_threshold, 3u);
  EXPECT_EQ(c.circuit_breaker_threshold, 4u);
  EXPECT_EQ(c.circuit_breaker_window_secs, 60u);
  EXPECT_EQ(c.max_requests_per_minute, 0u);
  EXPECT_EQ(c.max_tool_rounds, 0u);
  EXPECT_TRUE(c.enable_flight_recorder);
  EXPECT_EQ(c.flight_recorder_capacity, 200u);
  // Seven days, 7 * 86400 s.
  EXPECT_EQ(c.flight_recorder_max_age_secs, 604800u);
  EXPECT_EQ(c.state_dir, "/home/dev/.zentu");
  EXPECT_FALSE(c.control_token);
  EXPECT_TRUE(c.chain_auto_kill);
  EXPECT_TRUE(c.enable_injection_scan);
  EXPECT_FALSE(c.injection_block);
  // As this default is zero, a zero in the UnsignedIntegers rows for this setting also stands for
  // a refused text.
  EXPECT_EQ(c.session_token_budget, 0u);
  EXPECT_FALSE(c.budget_block);
  EXPECT_EQ(c.max_thinking_tokens, 0u);
  EXPECT_FALSE(c.reasoning_block);
  EXPECT_FALSE(c.enable_tool_cache);
  EXPECT_EQ(c.tool_cache_read_ttl_secs, 30u);
  EXPECT_EQ(c.tool_cache_status_ttl_secs, 300u);
  EXPECT_EQ(c.tool_cache_search_ttl_secs, 3600u);
  EXPECT_DOUBLE_EQ(c.dashboard_usd_per_token, 0.000015);
  EXPECT_TRUE(c.wasm_plugins.empty());
  EXPECT_EQ(c.wasm_timeout_ms, 500u);
  EXPECT_TRUE(c.wasm_fail_closed);
  EXPECT_FALSE(c.wasm_allow_credential_headers);
  EXPECT_FALSE(c.otel_endpoint);
  EXPECT_FALSE(c.redis_url);
  EXPECT_FALSE(c.bridge_token);
  EXPECT_FALSE(c.upstream_api_key);
}

// Every boolean setting: only the exact texts "true" and "false" change it.
TEST(Config, Booleans) {
  // Pairs a variable name with a getter, so one loop can check fields that have no common access
  // path. A new boolean setting needs one more row in the list below.
  struct Setting {
    const char* name;
    std::function<bool(const Config&)> get;
  };
  const std::vector<Setting> settings = {
      {"ZENTU_ENABLE_REDACTION", [](const Config& c) { return c.enable_redaction; }},
      {"ZENTU_ENABLE_COMPRESSION", [](const Config& c) { return c.enable_compression; }},
      {"ZENTU_ENABLE_CACHE", [](const Config& c) { return c.enable_cache; }},
      {"ZENTU_ENABLE_SHRINK", [](const Config& c) { return c.enable_shrink; }},
      {"ZENTU_ENABLE_VECTOR_CACHE", [](const Config& c) { return c.enable_vector_cache; }},
      {"ZENTU_TRUST_UPSTREAM_GATEWAY", [](const Config& c) { return c.trust_upstream_gateway; }},
      {"ZENTU_ENABLE_METRICS", [](const Config& c) { return c.enable_metrics; }},
      {"ZENTU_ENABLE_FLIGHT_RECORDER", [](const Config& c) { return c.enable_flight_recorder; }},
      {"ZENTU_CHAIN_AUTO_KILL", [](const Config& c) { return c.chain_auto_kill; }},
      {"ZENTU_ENABLE_INJECTION_SCAN", [](const Config& c) { return c.enable_injection_scan; }},
      {"ZENTU_INJECTION_BLOCK", [](const Config& c) { return c.injection_block; }},
      {"ZENTU_BUDGET_BLOCK", [](const Config& c) { return c.budget_block; }},
      {"ZENTU_REASONING_BLOCK", [](const Config& c) { return c.reasoning_block; }},
      {"ZENTU_ENABLE_TOOL_CACHE", [](const Config& c) { return c.enable_tool_cache; }},
      {"ZENTU_WASM_FAIL_CLOSED", [](const Config& c) { return c.wasm_fail_closed; }},
      {"ZENTU_WASM_ALLOW_CREDENTIAL_HEADERS", [](const Config& c) { return c.wasm_allow_credential_headers; }},
  };
  // Loading with redaction switched off logs a warning; the capture absorbs it and its events are
  // not examined.
  LogCapture quiet;
  for (const auto& s : settings) {
    // The default is read from a load with no setting made here, so the table need not repeat it;
    // DefaultsWithoutEnvironment pins the actual values. The inner braces end this guard before
    // the cases create their own.
    bool def;
    {
      EnvGuard env;
      def = s.get(Config::load());
    }
    // No trimming, no case folding and no numeric forms. The settings have both kinds of default,
    // which gives the refused texts their force: reading "0" as false would show on
    // ZENTU_ENABLE_CACHE, which defaults to true, and reading "1" as true would show on
    // ZENTU_INJECTION_BLOCK, which defaults to false.
    struct Case {
      const char* value;
      std::optional<bool> result;  // none: the default stays
    } cases[] = {{"true", true}, {"false", false}, {"TRUE", {}}, {"1", {}},     {"yes", {}},
                 {" true", {}},  {"false ", {}},   {"", {}},     {"False", {}}, {"0", {}}};
    for (const auto& c : cases) {
      EnvGuard env;
      env.set(s.name, c.value);
      // A row without a result expects the default of the setting under test, so the same "yes"
      // row demands true for one setting and false for another.
      EXPECT_EQ(s.get(Config::load()), c.result.value_or(def)) << s.name << "=" << c.value;
    }
  }
}

TEST(Config, UnsignedIntegers) {
  // The getter widens to 64 bits, so settings of different widths share one column of expected
  // values.
  struct Case {
    const char* name;
    const char* value;
    std::uint64_t expected;
    std::function<std::uint64_t(const Config&)> get;
  };
  // These getters are named once because several rows share them; each row has to pair its
  // variable with the getter of the matching field.
  auto window = [](const Config& c) { return c.cache_window_size; };
  auto scopes = [](const Config& c) { return c.compressor_max_scopes; };
  auto capacity = [](const Config& c) { return c.flight_recorder_capacity; };
  auto loop = [](const Config& c) -> std::uint64_t { return c.tool_loop_threshold; };
  auto rpm = [](const Config& c) -> std::uint64_t { return c.max_requests_per_minute; };
  auto budget = [](const Config& c) { return c.session_token_budget; };
  auto wasm = [](const Config& c) { return c.wasm_timeout_ms; };
  // An accepted text is decimal digits with at most one leading plus: "+7" gives 7 and "0010"
  // gives 10, not octal 8, while "++5", " 5" and "0x10" leave the default. Zero depends on the
  // setting: the cache window goes back to 4 and the recorder capacity to 200, even for "+0", but
  // the scope limit and the WASM timeout keep it. For the token budget, 18446744073709551615 is
  // the largest 64-bit value and is kept, while one more is refused.
  const std::vector<Case> cases = {
      {"ZENTU_CACHE_WINDOW_SIZE", "0", 4, window},
      {"ZENTU_CACHE_WINDOW_SIZE", "7", 7, window},
      {"ZENTU_COMPRESSOR_MAX_SCOPES", "0", 0, scopes},
      {"ZENTU_FLIGHT_RECORDER_CAPACITY", "0", 200, capacity},
      {"ZENTU_FLIGHT_RECORDER_CAPACITY", "+0", 200, capacity},
      {"ZENTU_TOOL_LOOP_THRESHOLD", "+7", 7, loop},
      {"ZENTU_TOOL_LOOP_THRESHOLD", "-7", 3, loop},
      // Out of the 32-bit range: the default stays instead of wrapping.
      {"ZENTU_TOOL_LOOP_THRESHOLD", "4294967299", 3, loop},
      {"ZENTU_TOOL_LOOP_THRESHOLD", "4294967295", 4294967295u, loop},
      {"ZENTU_MAX_REQUESTS_PER_MINUTE", "4294967296", 0, rpm},
      {"ZENTU_SESSION_TOKEN_BUDGET", "18446744073709551615", 18446744073709551615u, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "18446744073709551616", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "+", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "++5", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", " 5", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "5 ", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "0x10", 0, budget},
      {"ZENTU_SESSION_TOKEN_BUDGET", "0010", 10, budget},
      {"ZENTU_WASM_TIMEOUT_MS", "500ms", 500, wasm},
      {"ZENTU_WASM_TIMEOUT_MS", "0", 0, wasm},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    EnvGuard env;
    env.set(c.name, c.value);
    // The name and value are printed because a bare number mismatch would not tell which row
    // failed.
    EXPECT_EQ(c.get(Config::load()), c.expected) << c.name << "=" << c.value;
  }
}

TEST(Config, Durations) {
  // Each row names its variable, because the unit of a bare number depends on the setting.
  struct Case {
    const char* name;
    const char* value;
    // Whole seconds plus nanoseconds. Smaller units carry over into seconds, so 1500000000ns is
    // expected as 1 s and 500'000'000 ns.
    Duration expected;
  };
  // Expected for refused texts. No accepted ZENTU_CACHE_TTL row produces this value, so a refusal
  // cannot be mistaken for a successful parse; keep that true when adding rows.
  const Duration ttl_default = Duration::from_secs(86400);
  // A bare number takes the setting's own unit: "5" is 5 s for the TTL but 5 ms for the hit delay.
  // Parts with units add up and may repeat, so "1h30m" is 3600 + 1800 = 5400 s and "1h1h" is 7200
  // s. Zero counts only as a bare "0"; "0s" and "0h0m" leave the default. Sums that overflow are
  // refused: the largest second count plus 1s fails, yet with 999ms it fits, because nanoseconds
  // are held apart. The bytes C2 B5 are the UTF-8 micro sign.
  const std::vector<Case> cases = {
      {"ZENTU_CACHE_TTL", "120", Duration::from_secs(120)},
      {"ZENTU_CACHE_TTL", "+120", Duration::from_secs(120)},
      {"ZENTU_CACHE_TTL", "2m", Duration::from_secs(120)},
      {"ZENTU_CACHE_TTL", "1h1h", Duration::from_secs(7200)},
      {"ZENTU_CACHE_TTL", "1h30m", Duration::from_secs(5400)},
      {"ZENTU_CACHE_TTL", "1m5s", Duration::from_secs(65)},
      {"ZENTU_CACHE_TTL", "10s500ms", {10, 500'000'000}},
      {"ZENTU_CACHE_TTL", "250ms", {0, 250'000'000}},
      {"ZENTU_CACHE_TTL", "3us", {0, 3000}},
      {"ZENTU_CACHE_TTL", "3\xC2\xB5s", {0, 3000}},
      {"ZENTU_CACHE_TTL", "7ns", {0, 7}},
      {"ZENTU_CACHE_TTL", "1500000000ns", {1, 500'000'000}},
      {"ZENTU_CACHE_TTL", "0", Duration{}},
      {"ZENTU_CACHE_TTL", "5", Duration::from_secs(5)},
      {"ZENTU_CACHE_TTL", "", ttl_default},
      {"ZENTU_CACHE_TTL", "0s", ttl_default},
      {"ZENTU_CACHE_TTL", "0h0m", ttl_default},
      {"ZENTU_CACHE_TTL", "1.5h", ttl_default},
      {"ZENTU_CACHE_TTL", "5 m", ttl_default},
      {"ZENTU_CACHE_TTL", "m", ttl_default},
      {"ZENTU_CACHE_TTL", "5 ", ttl_default},
      {"ZENTU_CACHE_TTL", "-5s", ttl_default},
      {"ZENTU_CACHE_TTL", "5x", ttl_default},
      {"ZENTU_CACHE_TTL", "5s+3s", ttl_default},
      {"ZENTU_CACHE_TTL", "1d", ttl_default},
      {"ZENTU_CACHE_TTL", "18446744073709551616s", ttl_default},
      {"ZENTU_CACHE_TTL", "18446744073709551615h", ttl_default},
      {"ZENTU_CACHE_TTL", "18446744073709551615s1s", ttl_default},
      {"ZENTU_CACHE_TTL", "18446744073709551615s999ms", {18446744073709551615u, 999'000'000}},
      {"ZENTU_CACHE_HIT_DELAY_MS", "5", Duration::from_millis(5)},
      {"ZENTU_CACHE_HIT_DELAY_MS", "5s", Duration::from_secs(5)},
      {"ZENTU_CACHE_HIT_DELAY_MS", "5ms", Duration::from_millis(5)},
      {"ZENTU_CACHE_HIT_DELAY_MS", "0", Duration{}},
      {"ZENTU_CACHE_HIT_DELAY_MS", "abc", Duration::from_millis(2)},
      {"ZENTU_EVICTION_INTERVAL", "1h", Duration::from_secs(3600)},
      {"ZENTU_COMPRESSOR_SCOPE_TTL", "90", Duration::from_secs(90)},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    EnvGuard env;
    env.set(c.name, c.value);
    Config cfg = Config::load();
    // The names are compared as std::string because == on two char pointers would compare
    // addresses. The last branch takes whatever name is left, so a row for another variable needs
    // its own branch or it is checked against compressor_scope_ttl.
    Duration got = c.name == std::string("ZENTU_CACHE_TTL")            ? cfg.cache_ttl
                   : c.name == std::string("ZENTU_CACHE_HIT_DELAY_MS") ? cfg.cache_hit_delay
                   : c.name == std::string("ZENTU_EVICTION_INTERVAL")  ? cfg.eviction_interval
                                                                       : cfg.compressor_scope_ttl;
    EXPECT_EQ(got, c.expected) << c.name << "=" << c.value << " got " << got.secs << "s " << got.nanos << "ns";
  }
}

// Each block has its own guard, so the ordinary texts of the first do not mix with the invalid
// bytes of the second.
TEST(Config, TextsAndOptionalTexts) {
  LogCapture quiet;
  {
    EnvGuard env;
    Config c = load_with(env, {{"ZENTU_LISTEN_ADDR", ""},
                               {"ZENTU_FALLBACK_MODEL", ""},
                               {"ZENTU_MOE_DEFAULT_MODEL", ""},
                               {"ZENTU_CHEAP_MODEL", "  "},
                               {"ZENTU_UPSTREAM_URL", "not a url"},
                               {"ZENTU_TRUSTED_PROXY_CIDRS", "10.0.0.0/8"}});
    EXPECT_EQ(c.listen_addr, "");
    EXPECT_FALSE(c.fallback_model);
    // A plain text setting again: the empty value displaces "llama3".
    EXPECT_EQ(c.moe_default_model, "");
    ASSERT_TRUE(c.cheap_model);  // blanks count as a value
    EXPECT_EQ(*c.cheap_model, "  ");
    EXPECT_EQ(c.upstream_url, "not a url");  // text settings are kept as given
    EXPECT_EQ(c.trusted_proxy_cidrs, "10.0.0.0/8");
  }
  {
    // A value that is not valid UTF-8 counts as unset.
    EnvGuard env;
    // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is cut off here.
    // One bad byte rejects the whole value: the path is not repaired but goes back to its default,
    // and the optional token stays empty.
    Config c = load_with(env, {{"ZENTU_CACHE_DB", "/tmp/\xFF.db"}, {"ZENTU_BRIDGE_TOKEN", "\xC3"}});
    EXPECT_EQ(c.cache_db, "./zentu-cache.db");
    EXPECT_FALSE(c.bridge_token);
  }
}

TEST(Config, Prices) {
  // Finite decimals that are not negative are accepted, including ".5", "5." and exponents.
  // Negative, infinite, NaN, hexadecimal, padded or incomplete texts leave the default 0.000015.
  // The two extremes differ: "1e-400" is too small for a double and becomes 0, while "1e400" is
  // too large and is refused.
  struct Case {
    const char* value;
    double expected;
  } cases[] = {{"0", 0.0},        {"-0", 0.0},       {"2e-6", 0.000002},  {"+1.5", 1.5},
               {".5", 0.5},       {"5.", 5.0},       {"1e-400", 0.0},     {"-1", 0.000015},
               {"inf", 0.000015}, {"NaN", 0.000015}, {"abc", 0.000015},   {"1e400", 0.000015},
               {"", 0.000015},    {" 1", 0.000015},  {"0x1p3", 0.000015}, {"1e", 0.000015}};
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("ZENTU_DASHBOARD_USD_PER_TOKEN", c.value);
    double got = Config::load().dashboard_usd_per_token;
    EXPECT_DOUBLE_EQ(got, c.expected) << c.value;
    // Minus zero compares equal to zero, so the check above would let it pass. Only the sign bit
    // shows that "-0" was turned into plain zero.
    EXPECT_FALSE(std::signbit(got)) << c.value;
  }
}

TEST(Config, WasmPluginList) {
  // The value is split at commas and each piece is trimmed, but empty pieces stay, so two commas
  // give three entries and a trailing comma adds an empty one. An empty value is the exception: it
  // gives no entries, not a single empty one.
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {{"a.wasm, ,b.wasm", {"a.wasm", "", "b.wasm"}},
               {"a.wasm,", {"a.wasm", ""}},
               {" a.wasm ", {"a.wasm"}},
               {",,", {"", "", ""}},
               {"", {}}};
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("ZENTU_WASM_PLUGINS", c.value);
    EXPECT_EQ(Config::load().wasm_plugins, c.expected) << c.value;
  }
}

TEST(Config, EnforcementMode) {
  // ZENTU_MODE outranks the other two variables: in the second row "observe" gives Audit although
  // both others say "off". A blank or empty value does not count as a choice, so the lookup moves
  // on to the next variable. With nothing set the result is Enforce.
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    Mode expected;
  } cases[] = {
      {{{"ZENTU_MODE", "  "}, {"ZENTU_ENFORCEMENT_MODE", "audit"}}, Mode::Audit},
      {{{"ZENTU_MODE", "observe"}, {"ZENTU_ENFORCEMENT_MODE", "off"}, {"ZENTU_KILL_SWITCH_MODE", "off"}}, Mode::Audit},
      {{{"ZENTU_KILL_SWITCH_MODE", "OFF"}}, Mode::Disabled},
      {{{"ZENTU_MODE", "strict"}}, Mode::Enforce},
      {{{"ZENTU_ENFORCEMENT_MODE", ""}, {"ZENTU_KILL_SWITCH_MODE", "log"}}, Mode::Audit},
      {{}, Mode::Enforce},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    Config cfg = load_with(env, c.vars);
    EXPECT_EQ(cfg.enforcement_mode, c.expected);
    // The boolean has to follow the final mode, so it is true for Enforce alone; Audit and
    // Disabled both clear it.
    EXPECT_EQ(cfg.enforce, c.expected == Mode::Enforce);
  }
}

TEST(Config, ParseEnforcementMode) {
  // Parsing always yields a mode: texts it does not know, such as "aud it", give Enforce, so a
  // typing error does not turn enforcement off. Case is ignored, and the trimming covers Unicode
  // blanks: E3 80 80 is the ideographic space and C2 A0 the no-break space. C3 96 is the letter Ö,
  // so "ÖFF" is not "off". Its literal is split because a hex escape would otherwise swallow the
  // following F characters as digits.
  struct Case {
    const char* text;
    Mode expected;
  } cases[] = {{" Audit\n", Mode::Audit},
               {"AUDIT", Mode::Audit},
               {"aud it", Mode::Enforce},
               {"", Mode::Enforce},
               {" \t ", Mode::Enforce},
               {"enforce", Mode::Enforce},
               {"block", Mode::Enforce},
               {"strict", Mode::Enforce},
               {"Disabled", Mode::Disabled},
               {"none", Mode::Disabled},
               {"warn", Mode::Audit},
               {"\xC3\x96"
                "FF",
                Mode::Enforce},
               {"\xE3\x80\x80off\xC2\xA0", Mode::Disabled}};
  for (const auto& c : cases) EXPECT_EQ(Mode::parse(c.text), c.expected) << c.text;
  // The enumerator has no methods, so it is wrapped in a Mode to call name(). The names are the
  // lower-case forms, and synonyms such as "warn" are not kept.
  EXPECT_EQ(Mode(Mode::Audit).name(), "audit");
  EXPECT_EQ(Mode(Mode::Disabled).name(), "disabled");
  EXPECT_EQ(Mode(Mode::Enforce).name(), "enforce");
}

TEST(Config, ProfileAndStrategy) {
  struct Case {
    // A known profile overrides the individual settings: "copilot" forces FullDigest over
    // "latest_only", "cursor" turns compression back on after "false", and "continue" forces
    // WindowN over "full_digest". Profile names are matched by exact case, so "Cursor" is no
    // profile and "false" holds. Strategy names are more lenient: " Window_N " is trimmed and its
    // case ignored.
    std::vector<std::pair<std::string, std::string>> vars;
    Strategy strategy;
    bool compression;
  } cases[] = {
      {{{"ZENTU_PROFILE", "copilot"}, {"ZENTU_CACHE_KEY_STRATEGY", "latest_only"}}, Strategy::FullDigest, true},
      {{{"ZENTU_PROFILE", "cursor"}, {"ZENTU_ENABLE_COMPRESSION", "false"}}, Strategy::WindowN, true},
      {{{"ZENTU_PROFILE", "continue"}, {"ZENTU_CACHE_KEY_STRATEGY", "full_digest"}}, Strategy::WindowN, true},
      {{{"ZENTU_PROFILE", "Cursor"}, {"ZENTU_ENABLE_COMPRESSION", "false"}}, Strategy::WindowN, false},
      {{{"ZENTU_CACHE_KEY_STRATEGY", " Window_N "}}, Strategy::WindowN, true},
      {{{"ZENTU_CACHE_KEY_STRATEGY", "LATEST_ONLY"}}, Strategy::LatestOnly, true},
      {{{"ZENTU_CACHE_KEY_STRATEGY", "full_digest"}}, Strategy::FullDigest, true},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    EnvGuard env;
    Config cfg = load_with(env, c.vars);
    EXPECT_EQ(cfg.cache_key_strategy, c.strategy);
    EXPECT_EQ(cfg.enable_compression, c.compression);
  }
}

TEST(Config, Warnings) {
  // What one warning has to carry: its target, its message and a single field with a name and a
  // value.
  struct Expected {
    std::string target, message, field, value;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<Expected> warnings;
  } cases[] = {
      {{{"ZENTU_CACHE_KEY_STRATEGY", ""}}, {}},
      {{{"ZENTU_CACHE_KEY_STRATEGY", " Latest-Only "}},
       {{"zentu_proxy::cache::semantic", "unknown ZENTU_CACHE_KEY_STRATEGY; falling back to window_n", "value",
         "latest-only"}}},
      {{{"ZENTU_ENABLE_REDACTION", "false"}, {"ZENTU_PROFILE", "cursor"}},
       {{"zentu_proxy::config", "PII redaction is disabled; secrets may be forwarded upstream", "profile", "cursor"}}},
      {{{"ZENTU_FALLBACK_URL", ""}}, {}},
      {{{"ZENTU_FALLBACK_URL", "localhost"}},
       {{"zentu_proxy::config", "invalid ZENTU_FALLBACK_URL; failover disabled", "value", "localhost"}}},
      {{{"ZENTU_FALLBACK_URL", "127.0.0.1:9100"}},
       {{"zentu_proxy::config", "invalid ZENTU_FALLBACK_URL; failover disabled", "value", "127.0.0.1:9100"}}},
      {{{"ZENTU_FALLBACK_URL", "http://127.0.0.1:9100/"}}, {}},
      // The warnings come in the order the settings are read.
      {{{"ZENTU_FALLBACK_URL", "x"}, {"ZENTU_CACHE_KEY_STRATEGY", "?"}, {"ZENTU_ENABLE_REDACTION", "false"}},
       {{"zentu_proxy::cache::semantic", "unknown ZENTU_CACHE_KEY_STRATEGY; falling back to window_n", "value", "?"},
        {"zentu_proxy::config", "PII redaction is disabled; secrets may be forwarded upstream", "profile", ""},
        {"zentu_proxy::config", "invalid ZENTU_FALLBACK_URL; failover disabled", "value", "x"}}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    LogCapture logs;
    Config cfg = load_with(env, c.vars);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists and
    // would read past the shorter one.
    ASSERT_EQ(logs.events.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const auto& got = logs.events[i];
      const auto& want = c.warnings[i];
      EXPECT_EQ(got.level, "WARN");
      EXPECT_EQ(got.target, want.target);
      EXPECT_EQ(got.message, want.message);
      // Exactly one field is required before index 0 is read, which also catches extra fields
      // added to a warning.
      ASSERT_EQ(got.fields.size(), 1u);
      EXPECT_EQ(got.fields[0].first, want.field);
      EXPECT_EQ(got.fields[0].second, want.value);
    }
  }
  EnvGuard env;
  LogCapture logs;
  // The table looks at warnings alone. This load checks that a valid URL is also stored, with its
  // trailing slash kept.
  Config cfg = load_with(env, {{"ZENTU_FALLBACK_URL", "http://127.0.0.1:9100/"}});
  EXPECT_EQ(cfg.fallback_url, "http://127.0.0.1:9100/");
}

TEST(Config, StateDirectory) {
  struct Case {
    // No value means HOME is not set at all, which is a different state from an empty HOME; both
    // end in "./.zentu", as does a blank one. Otherwise "/.zentu" is appended to HOME as it
    // stands, so "/home/a/" gives a double slash. A ZENTU_STATE_DIR with text in it is used whole,
    // with nothing appended.
    std::optional<std::string> home;
    std::optional<std::string> state_dir;
    std::string expected;
  } cases[] = {
      {"/home/a", {}, "/home/a/.zentu"},
      {"/home/a/", {}, "/home/a//.zentu"},
      {{}, {}, "./.zentu"},
      {"", {}, "./.zentu"},
      {" \t", {}, "./.zentu"},
      {"/home/a", "/var/zentu", "/var/zentu"},
      {"/home/a", "", "/home/a/.zentu"},  // empty means unset
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // HOME is removed explicitly, since the machine running the tests normally has one and it
    // would decide the result.
    if (c.home) env.set("HOME", *c.home);
    else env.unset("HOME");
    if (c.state_dir) env.set("ZENTU_STATE_DIR", *c.state_dir);
    EXPECT_EQ(Config::load().state_dir, c.expected);
  }
}

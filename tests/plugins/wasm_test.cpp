/*
 * Runs small WASM fixtures through the plugin manager and checks what a request handler would see.
 * A request view goes through the plugins in list order, where a plugin may change the body or
 * headers for the next one or block the request. Helpers build the trust settings, the manager and
 * the view, while LogCapture records events for failures that show up just in the log. Earlier
 * tests cover the pure functions for headers, reply parsing and settings; later ones cover
 * loading, calls, timeouts and sharing between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "plugins/wasm.hpp"
#include "plugins/wasm_host.hpp"
#include "support/env_guard.hpp"
#include "telemetry/log.hpp"

namespace wasm = zentu::plugins::wasm;
namespace zlog = zentu::telemetry::log;
using wasm::Headers;
using wasm::PluginManager;
using wasm::PluginTrust;
using wasm::WasmRequest;
using zentu::util::Duration;

namespace {

// The path is not checked here, so a name without a module can be used to test load failures.
std::string fixture(const std::string& name) { return std::string(ZENTU_PLUGIN_FIXTURE_DIR) + "/" + name + ".wasm"; }

// The defaults match the strict case: failures block and credential headers are hidden. Arguments
// are positional, so a test that allows credentials has to spell out the first two as well.
PluginTrust trust(bool fail_closed = true, std::uint64_t timeout_ms = 2000, bool allow_credentials = false) {
  PluginTrust t;
  t.timeout = Duration::from_millis(timeout_ms);
  t.fail_closed = fail_closed;
  t.allow_credential_headers = allow_credentials;
  return t;
}

// Plugins run in the order of the names, which tests rely on when they put echo last to see what
// the plugins before it left behind. One trust value covers the whole list.
PluginManager load(const std::vector<std::string>& names, PluginTrust t = trust()) {
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(fixture(n));
  auto m = PluginManager::with_trust(paths, t);
  if (!m) ADD_FAILURE() << m.error();
  return std::move(*m);
}

// Neither header is a credential, so the view reaches plugins with its headers unchanged under the
// default trust.
WasmRequest chat_view(std::string body = R"({"model":"gpt","messages":[]})") {
  WasmRequest r;
  r.uri = "/v1/chat/completions";
  r.method = "POST";
  r.headers = {{"content-type", "application/json"}, {"x-request-id", "r1"}};
  r.body = std::move(body);
  return r;
}

// Owned copies of an event's data, so a test can read them after the sink call has returned.
struct Captured {
  zlog::Level level;
  std::string message;
  std::string fields;
};

// Collects log events for one test.
class LogCapture {
 public:
  LogCapture() {
    // The lowest level is let through so that no event a test looks for is filtered out.
    zlog::set_filter(*zlog::Filter::parse("trace"));
    // The sink holds a pointer to this object, so the object must not move and must outlive the
    // sink.
    zlog::set_sink([this](const zlog::Event& e) {
      std::string fields;
      // Fields are joined as name=value; so tests can search for text such as plugin_path=
      // followed by a path.
      for (const auto& f : e.fields) fields += std::string(f.name) + "=" + f.value + ";";
      // Events may come from several threads. The string is built before the lock, which then
      // covers just the append.
      std::lock_guard lock(mu_);
      events_.push_back({e.level, std::string(e.message), fields});
    });
  }
  ~LogCapture() {
    // The sink goes first, because it points at members that are about to be destroyed. The filter
    // returns to the default, not to whatever was set before the capture.
    zlog::set_sink(nullptr);
    zlog::set_filter(zlog::Filter::default_filter());
  }
  bool has(zlog::Level level, const std::string& message_part) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.level == level && e.message.find(message_part) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy made under the lock, so callers can loop over it while logging goes on.
  std::vector<Captured> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

// Tests ask this before std::get, which throws when the outcome holds the other alternative.
bool is_block(const wasm::PluginOutcome& o) { return std::holds_alternative<wasm::PluginBlock>(o); }

}  // namespace

// ---- credential headers -------------------------------------------------------

TEST(CredentialHeaders, FilterTable) {
  // Suffix rules need the hyphen: "db-secret" and "X-Custom-Token" are credentials, but "secret",
  // "token" and "x-tokens" are not. Capitals make no difference.
  struct Case {
    const char* name;
    bool credential;
  } cases[] = {
      {"authorization", true},
      {"Authorization", true},
      {"proxy-authorization", true},
      {"cookie", true},
      {"set-cookie", true},
      {"api-key", true},
      {"x-api-key", true},
      {"X-Auth-Token", true},
      {"x-access-token", true},
      {"x-amz-security-token", true},
      {"x-zentu-bridge-token", true},
      {"x-zentu-control-token", true},
      {"x-api-version", true},  // x-api- prefix
      {"X-Custom-Token", true},
      {"x-forwarded-authorization", true},
      {"my-api-key", true},
      {"db-secret", true},
      {"x-tokens", false},
      {"keyring", false},
      {"X-Request-Id", false},
      {"content-type", false},
      {"token", false},
      {"secret", false},
  };
  Headers in;
  Headers expected;
  for (const auto& c : cases) {
    EXPECT_EQ(wasm::is_credential_header(c.name), c.credential) << c.name;
    // The value repeats the name, so a value that ends up under the wrong header makes the map
    // comparison fail.
    in[c.name] = std::string("v-") + c.name;
    if (!c.credential) expected[c.name] = std::string("v-") + c.name;
  }
  // Kept entries keep their names (capitals included) and values.
  EXPECT_EQ(wasm::strip_credential_headers(in), expected);
  // With the flag off the visible headers equal the stripped ones; with it on, the input comes
  // back untouched.
  EXPECT_EQ(wasm::plugin_visible_headers(in, false), expected);
  EXPECT_EQ(wasm::plugin_visible_headers(in, true), in);
}

// ---- the reply reader ---------------------------------------------------------

TEST(ReadResponse, Table) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
    std::optional<std::uint16_t> status;
    bool has_headers;
    std::optional<std::string> body;
    bool block;
  } cases[] = {
      {"{}", nullptr, std::nullopt, false, std::nullopt, false},
      {R"({"block":true,"status":500})", nullptr, 500, false, std::nullopt, true},
      {R"({"body":"b","headers":{"a":"1"},"other":[1,2],"status":null})", nullptr, std::nullopt, true, "b", false},
      {R"({"x":1,"x":2})", nullptr, std::nullopt, false, std::nullopt, false},
      {R"({"body":"{\"block\":1,\"block\":2}","headers":{"block":"a"}})", nullptr, std::nullopt, true,
       R"({"block":1,"block":2})", false},
      {R"([200,{"a":"b"},"x",true])", nullptr, 200, true, "x", true},
      {R"([null,null,null])", nullptr, std::nullopt, false, std::nullopt, false},
      {R"({"block":null})", "invalid type: null, expected a boolean", std::nullopt, false, std::nullopt, false},
      {R"({"block":"yes"})", "invalid type: string \"yes\", expected a boolean", std::nullopt, false, std::nullopt,
       false},
      {R"({"block":true,"block":false})", "duplicate field `block`", std::nullopt, false, std::nullopt, false},
      {R"({"body":"a", "b\u006fdy":"b"})", "duplicate field `body`", std::nullopt, false, std::nullopt, false},
      {R"({"status":70000})", "invalid value: integer `70000`, expected u16", std::nullopt, false, std::nullopt, false},
      {R"({"status":-1})", "invalid value: integer `-1`, expected u16", std::nullopt, false, std::nullopt, false},
      {R"({"status":1.5})", "invalid type: floating point `1.5`, expected u16", std::nullopt, false, std::nullopt,
       false},
      {R"({"headers":{"a":1}})", "invalid type: integer `1`, expected a string", std::nullopt, false, std::nullopt,
       false},
      {R"({"headers":[]})", "invalid type: sequence, expected a map", std::nullopt, false, std::nullopt, false},
      {R"({"body":{}})", "invalid type: map, expected a string", std::nullopt, false, std::nullopt, false},
      {"5", "invalid type: integer `5`, expected struct WasmResponse", std::nullopt, false, std::nullopt, false},
      {"[1,2]", "invalid length 2, expected struct WasmResponse with 4 elements", std::nullopt, false, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    auto r = wasm::read_response(c.text);
    // A refused reply has no fields to compare, so the row ends after the exact error text.
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.text;
    // The table compares whether headers were given, not their contents.
    EXPECT_EQ(r->headers.has_value(), c.has_headers) << c.text;
    EXPECT_EQ(r->body, c.body) << c.text;
    EXPECT_EQ(r->block, c.block) << c.text;
  }
  EXPECT_FALSE(wasm::read_response("not json"));
  EXPECT_FALSE(wasm::read_response(""));
}

// ---- the request view -----------------------------------------------------------

TEST(RequestView, JsonFormHasFixedMemberOrder) {
  WasmRequest r;
  r.uri = "/v1/messages";
  r.method = "POST";
  // Given in reverse order, yet written with x-a first, so the output order does not follow the
  // order of insertion. The quote inside the value tests escaping.
  r.headers = {{"x-b", "2"}, {"x-a", "q\"t"}};
  r.body = R"({"model":"m"})";
  // The body is carried as a JSON string rather than a nested object, which is why its quotes come
  // out escaped.
  EXPECT_EQ(wasm::write_request_json(r),
            R"({"uri":"/v1/messages","method":"POST","headers":{"x-a":"q\"t","x-b":"2"},"body":"{\"model\":\"m\"}"})");
}

TEST(RequestView, HeadersLowerCasedVisibleAsciiLastWins) {
  // A header whose value has a control byte or a byte outside ASCII is dropped whole, not cleaned;
  // a tab and an empty value are kept. The control value is written as two literals because a hex
  // escape would otherwise take the following b as another digit.
  auto v = wasm::build_request_view("/v1/chat/completions", "POST",
                                    {{"X-Request-Id", "first"},
                                     {"x-request-id", "second"},
                                     {"X-Tabbed", "a\tb"},
                                     {"x-control",
                                      "a\x01"
                                      "b"},
                                     {"x-latin", "caf\xc3\xa9"},
                                     {"x-empty", ""}},
                                    "{}");
  const Headers expected = {{"x-request-id", "second"}, {"x-tabbed", "a\tb"}, {"x-empty", ""}};
  EXPECT_EQ(v.headers, expected);
  EXPECT_EQ(v.uri, "/v1/chat/completions");
  EXPECT_EQ(v.method, "POST");
  EXPECT_EQ(v.body, "{}");
}

// ---- settings ---------------------------------------------------------------------

TEST(PluginTrust, FromConfigTimeoutZeroMeansOneMillisecond) {
  auto c = zentu::config::Config::defaults();
  EXPECT_EQ(PluginTrust::from_config(c).timeout, Duration::from_millis(500));
  EXPECT_TRUE(PluginTrust::from_config(c).fail_closed);
  EXPECT_FALSE(PluginTrust::from_config(c).allow_credential_headers);
  // Zero does not mean unlimited: it is raised to the smallest usable limit of 1 ms.
  c.wasm_timeout_ms = 0;
  c.wasm_fail_closed = false;
  c.wasm_allow_credential_headers = true;
  const auto t = PluginTrust::from_config(c);
  EXPECT_EQ(t.timeout, Duration::from_millis(1));
  EXPECT_FALSE(t.fail_closed);
  EXPECT_TRUE(t.allow_credential_headers);
}

TEST(PluginTimeout, ZeroCountsAsOneMillisecondInCalls) {
  // Created before the manager, so that events from loading and from the call are both captured.
  LogCapture logs;
  auto c = zentu::config::Config::defaults();
  c.wasm_timeout_ms = 0;
  c.wasm_plugins = {fixture("endless_loop")};
  auto m = PluginManager::from_config(c).manager;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.trust().timeout, Duration::from_millis(1));
  // A plugin that loops forever can end just through the timeout, so the block shows that a limit
  // was in force.
  EXPECT_TRUE(is_block(wasm::run_request_plugins(m, chat_view())));
  bool found = false;
  for (const auto& e : logs.events()) {
    // The timeout text is in the event's fields, not in its message, and it names the raised value
    // of 1ms.
    if (e.message == "WASM plugin call failed" &&
        e.fields.find("WASM plugin exceeded timeout of 1ms") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // A zero duration given straight to with_trust is also one millisecond.
  PluginTrust zero = trust();
  zero.timeout = Duration{};
  // The path list is empty, so this looks at the handling of the settings without loading a
  // module.
  auto direct = PluginManager::with_trust({}, zero);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->trust().timeout, Duration::from_millis(1));
}

// ---- loading ------------------------------------------------------------------------

TEST(PluginLoad, RefusedModules) {
  // A WASM page is 64 KiB, so 1024 pages make 64 MiB and 1025 is the first size refused. Memories
  // and tables must declare a maximum, or there would be no bound to check.
  struct Case {
    const char* name;
    const char* error_part;
  } cases[] = {
      {"memory_no_max", "memory has no maximum size"},
      {"memory_too_large", "memory maximum of 1025 pages is above the limit of 1024 pages (64 MiB)"},
      {"table_no_max", "table has no maximum size"},
      {"foreign_import", "unsupported import env.read_secret"},
      {"start_loop", "start function did not finish before the deadline"},
      {"does_not_exist", "cannot open"},
  };
  for (const auto& c : cases) {
    const std::string path = fixture(c.name);
    auto m = PluginManager::with_trust({path}, trust(true, 100));
    ASSERT_FALSE(m) << c.name;
    // A match at position 0 means the message starts with this prefix, so the failing path is
    // named before the cause.
    EXPECT_EQ(m.error().rfind("Failed to load WASM plugin " + path + ": ", 0), 0u) << m.error();
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
  }
  // Not a module at all.
  auto text = PluginManager::with_trust({std::string(ZENTU_PLUGIN_FIXTURE_SOURCE_DIR) + "/echo.wat"}, trust());
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("invalid module"), std::string::npos) << text.error();
}

TEST(PluginLoad, MemoryOfExactlySixtyFourMebibytesLoadsAndLogs) {
  LogCapture logs;
  // The accepting side of the limit: 1024 pages load, where 1025 are refused.
  auto m = load({"memory_at_limit"});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.active());
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.level == zlog::Level::Info && e.message == "Loaded WASM plugin" &&
        e.fields.find("plugin_path=" + fixture("memory_at_limit")) != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(is_block(wasm::run_request_plugins(m, chat_view())));
}

TEST(PluginLoad, OneMissingPathLoadsNothing) {
  // The bad path sits between two good ones, so neither the module loaded before it nor the one
  // after it may lead to a partial list.
  auto m = PluginManager::with_trust({fixture("echo"), fixture("does_not_exist"), fixture("empty_reply")}, trust());
  EXPECT_FALSE(m);
}

TEST(PluginLoad, FailedListFailClosedRefusesEveryRequest) {
  auto c = zentu::config::Config::defaults();
  c.wasm_plugins = {fixture("echo"), fixture("does_not_exist")};
  auto [m, error] = PluginManager::from_config(c);
  EXPECT_EQ(m.size(), 0u);
  // The manager holds no plugins and still counts as active. Code that tested size() to decide
  // whether to run plugins would let these requests through.
  EXPECT_TRUE(m.active());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Failed to load WASM plugin " + fixture("does_not_exist") + ": ", 0), 0u) << *error;
  // A second round shows that the refusal is lasting and not used up by the first request.
  for (int i = 0; i < 2; ++i) {
    auto outcome = wasm::run_request_plugins(m, chat_view());
    ASSERT_TRUE(is_block(outcome));
    EXPECT_EQ(std::get<wasm::PluginBlock>(outcome).status, 403);
  }
}

TEST(PluginLoad, FailedListFailOpenRunsWithoutPlugins) {
  auto c = zentu::config::Config::defaults();
  c.wasm_fail_closed = false;
  c.wasm_plugins = {fixture("does_not_exist")};
  auto [m, error] = PluginManager::from_config(c);
  // Failing open makes the manager inactive, but the load error is still handed back so the caller
  // can report it.
  EXPECT_FALSE(m.active());
  EXPECT_TRUE(error);
  auto outcome = wasm::run_request_plugins(m, chat_view());
  ASSERT_FALSE(is_block(outcome));
  EXPECT_FALSE(std::get<wasm::PluginContinue>(outcome).body.has_value());
}

TEST(PluginLoad, NoPluginsConfiguredIsInactive) {
  // Inactive as in the fail-open case, except that there is no error; that is how a caller tells
  // the two apart.
  auto [m, error] = PluginManager::from_config(zentu::config::Config::defaults());
  EXPECT_FALSE(m.active());
  EXPECT_FALSE(error);
  auto outcome = wasm::run_request_plugins(m, chat_view());
  ASSERT_FALSE(is_block(outcome));
  EXPECT_FALSE(std::get<wasm::PluginContinue>(outcome).body.has_value());
}

// ---- calls ----------------------------------------------------------------------------

TEST(PluginCall, BlockIsForbiddenWhateverStatusThePluginGives) {
  auto m = load({"block_500"});
  // on_request shows the plugin's own 500, while run_request_plugins replaces it with 403 and a
  // fixed title and detail, so a plugin cannot choose what the client is told.
  auto reply = m.on_request(chat_view());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->block);
  EXPECT_EQ(reply->status, 500);  // the reply as the plugin gave it

  auto outcome = wasm::run_request_plugins(m, chat_view());
  ASSERT_TRUE(is_block(outcome));
  const auto& b = std::get<wasm::PluginBlock>(outcome);
  EXPECT_EQ(b.status, 403);
  EXPECT_EQ(b.title, "Blocked by Plugin");
  EXPECT_EQ(b.detail, "A WASM plugin blocked this request.");
}

TEST(PluginCall, RewrittenBodyReachesTheNextPluginAndTheHandler) {
  // echo answers the body it saw: a stale body would undo the rewrite.
  auto m = load({"rewrite_body", "echo"});
  auto outcome = wasm::run_request_plugins(m, chat_view());
  ASSERT_FALSE(is_block(outcome));
  EXPECT_EQ(std::get<wasm::PluginContinue>(outcome).body, R"({"model":"rewritten"})");

  // The marker in the original body is gone before the marker plugin looks.
  auto marker = load({"rewrite_body", "block_if_marker"});
  EXPECT_FALSE(is_block(wasm::run_request_plugins(marker, chat_view(R"({"model":"BLOCKME"})"))));
  // The control run: the same body without the rewrite is blocked, so the pass above is due to the
  // rewrite.
  auto marker_only = load({"block_if_marker"});
  EXPECT_TRUE(is_block(wasm::run_request_plugins(marker_only, chat_view(R"({"model":"BLOCKME"})"))));
}

TEST(PluginCall, EmptyReplyChangesNothing) {
  // echo comes second and answers with what it received, so a reply equal to the view shows that
  // the empty reply altered neither body nor headers.
  auto m = load({"empty_reply", "echo"});
  const auto view = chat_view();
  auto reply = m.on_request(view);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->block);
  EXPECT_EQ(reply->body, view.body);
  EXPECT_EQ(reply->headers, view.headers);
}

TEST(PluginCall, NoExportIsSkippedInBothModes) {
  // A missing export is not treated as a failure, so even fail closed goes on to the next plugin.
  for (bool fail_closed : {true, false}) {
    auto m = load({"no_export", "rewrite_body"}, trust(fail_closed));
    auto outcome = wasm::run_request_plugins(m, chat_view());
    ASSERT_FALSE(is_block(outcome)) << fail_closed;
    EXPECT_EQ(std::get<wasm::PluginContinue>(outcome).body, R"({"model":"rewritten"})");
  }
}

TEST(PluginCall, FailingPluginsBlockWhenFailClosedAndAreSkippedOtherwise) {
  struct Case {
    const char* name;
    const char* log_message;
    const char* error_part;  // in the message or in the `error` field
  } cases[] = {
      {"invalid_json", "WASM plugin returned invalid JSON: ", ""},
      {"block_null", "WASM plugin returned invalid JSON: invalid type: null, expected a boolean", ""},
      {"trap", "WASM plugin call failed", "WASM on_request error: on_request: "},
      {"endless_recursion", "WASM plugin call failed", "WASM on_request error: on_request: "},
      {"bad_output_range", "WASM plugin call failed", "output range outside the memory"},
      {"endless_loop", "WASM plugin call failed", "WASM plugin exceeded timeout of 100ms"},
  };
  // Each fixture runs twice, followed by rewrite_body. Fail closed must block and log a warning;
  // fail open must skip the bad plugin and still run the second, which the rewritten body proves.
  for (const auto& c : cases) {
    {
      LogCapture logs;
      // The 100 ms limit is also the number in the endless_loop row's expected text, so change
      // both together.
      auto m = load({c.name, "rewrite_body"}, trust(true, 100));
      auto outcome = wasm::run_request_plugins(m, chat_view());
      EXPECT_TRUE(is_block(outcome)) << c.name;
      bool logged = false;
      for (const auto& e : logs.events()) {
        // The message is compared by its start because the JSON errors add their cause after it.
        // The detail may be in the message or in a field, so both are searched as one text.
        if (e.level == zlog::Level::Warn && e.message.rfind(c.log_message, 0) == 0 &&
            (e.message + e.fields).find(c.error_part) != std::string::npos) {
          logged = true;
        }
      }
      EXPECT_TRUE(logged) << c.name;
    }
    {
      // A new manager is loaded, so nothing from the fail-closed run carries over into this one.
      auto m = load({c.name, "rewrite_body"}, trust(false, 100));
      auto outcome = wasm::run_request_plugins(m, chat_view());
      ASSERT_FALSE(is_block(outcome)) << c.name;
      EXPECT_EQ(std::get<wasm::PluginContinue>(outcome).body, R"({"model":"rewritten"})") << c.name;
    }
  }
}

TEST(PluginCall, EndlessLoopIsInterruptedAtTheDeadline) {
  std::string error;
  // Built through the host layer, so the test can call one plugin without a manager. The
  // five-second deadline is for loading; the call below sets its own 50 ms.
  auto instance =
      zentu::plugins::host::Instance::load_file(fixture("endless_loop"),
                                                zentu::plugins::host::Clock::now() + std::chrono::seconds(5), &error);
  ASSERT_TRUE(instance) << error;
  wasm::Plugin plugin(fixture("endless_loop"), std::move(instance));
  for (int i = 0; i < 2; ++i) {  // the instance stays usable after an interruption
    // A steady clock, so a change to the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    auto r = wasm::call_with_timeout(plugin, R"({"uri":"/"})", Duration::from_millis(50));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "WASM plugin exceeded timeout of 50ms");
    // Interrupted, not run to some far-away end: a bound on correctness,
    // far above the deadline so that a loaded machine still passes.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(PluginCall, ThreePluginsSecondBlocksThirdNeverRuns) {
  // second_call_blocks answers {} the first time it runs and blocks later.
  auto m = load({"echo", "block_if_marker", "second_call_blocks"});
  // Had the third plugin run on either blocked request, its later call for "fine" would already be
  // its second and would block.
  EXPECT_TRUE(is_block(wasm::run_request_plugins(m, chat_view("BLOCKME"))));
  EXPECT_TRUE(is_block(wasm::run_request_plugins(m, chat_view("BLOCKME again"))));
  // The third plugin's first call happens only now.
  EXPECT_FALSE(is_block(wasm::run_request_plugins(m, chat_view("fine"))));
  EXPECT_TRUE(is_block(wasm::run_request_plugins(m, chat_view("fine"))));
}

TEST(PluginCall, CredentialHeadersHiddenUnlessAllowed) {
  WasmRequest view = chat_view();
  view.headers = {{"authorization", "Bearer sk-test"}, {"x-api-key", "k"}, {"X-Request-Id", "r1"}};
  {
    // The manager is a temporary that is gone after this statement, so the reply must own the
    // headers checked below.
    auto reply = load({"echo"}).on_request(view);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->headers, (Headers{{"X-Request-Id", "r1"}}));
  }
  {
    auto reply = load({"echo"}, trust(true, 2000, true)).on_request(view);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->headers, view.headers);
  }
  // Headers a plugin sets pass the same filter before the next plugin.
  {
    // X-Request-Id is missing from the result: the headers a plugin returns replace the whole set
    // instead of being merged into it. Its authorization header is then filtered out before echo
    // sees it.
    auto reply = load({"set_auth_headers", "echo"}).on_request(view);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->headers, (Headers{{"x-custom", "1"}}));
  }
  {
    auto reply = load({"set_auth_headers", "echo"}, trust(true, 2000, true)).on_request(view);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->headers, (Headers{{"authorization", "Bearer from-plugin"}, {"x-custom", "1"}}));
  }
}

TEST(PluginCall, SystemInterfaceIsEmptyExceptClocksRandomAndStderr) {
  zentu::test::EnvGuard env;
  // Set before loading, so the variable is already in the host's environment when the instance is
  // created.
  env.set("ZENTU_PLUGIN_TEST_SECRET", "do-not-leak");
  // Loaded fail closed, so a probe that traps or returns a bad reply would count as a block too
  // and fail the test.
  auto m = load({"wasi_probe"});
  EXPECT_FALSE(is_block(wasm::run_request_plugins(m, chat_view())));
}

TEST(PluginCall, ConcurrentRequestsShareOneInstance) {
  auto m = load({"block_if_marker", "echo"});
  // Mismatches are counted in the threads and checked once after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while threads
    // run.
    threads.emplace_back([&m, &wrong, t] {
      for (int i = 0; i < 50; ++i) {
        // Adding t puts neighbouring threads out of step: at i = 0, threads 0 and 2 send the
        // marker while 1 and 3 do not, so blocked and passing requests mix.
        const bool marked = (i + t) % 2 == 0;
        // The number makes bodies differ from one round to the next, so a reply taken from another
        // thread's request is likely to show.
        const std::string body = marked ? "x BLOCKME " + std::to_string(i) : "plain " + std::to_string(i);
        auto outcome = wasm::run_request_plugins(m, chat_view(body));
        if (is_block(outcome) != marked) ++wrong;
        if (!marked && std::get<wasm::PluginContinue>(outcome).body != body) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PluginCall, FunctionReferencesSurviveInstrumentation) {
  // A start function, a function table and an import before the module's
  // own functions: a wrong index after rewriting blocks or traps.
  auto m = load({"indirect_and_start"});
  auto reply = m.on_request(chat_view());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->block);
}

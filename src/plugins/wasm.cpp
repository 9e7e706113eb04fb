/*
 * Passes a model request through a chain of WebAssembly plugins and folds their JSON replies into
 * one result. run_request_plugins calls PluginManager::on_request, which hides credential headers
 * and then, for each plugin, writes the request as JSON, runs the module under its lock with
 * call_with_timeout and reads the answer with read_response. A changed body or header map becomes
 * the input of the next plugin, and a block ends the chain at once. Failed calls and unreadable
 * replies come back as error texts; on_request then skips the plugin or blocks the request,
 * depending on the fail_closed setting.
 */
#include "plugins/wasm.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>

#include "json/json.hpp"
#include "plugins/wasm_host.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::plugins::wasm {
namespace {

constexpr std::string_view kTarget = "zentu_proxy::plugins::wasm";

// ---- reply reader -----------------------------------------------------------

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + json::describe(v) + ", expected " + std::string(expected);
}

// The member names of the top-level object of valid JSON text, in order,
// with repeats: the value model keeps only the last of a repeated name.
std::vector<std::string> top_level_keys(std::string_view text) {
  // This is a scan, not a parser: it relies on the caller having parsed the text already, so that
  // brackets balance and strings are closed.
  std::vector<std::string> keys;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Strings are skipped whole, so braces and commas inside them do not count. A backslash
      // takes the next character with it, so an escaped quote does not end the string.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // At depth 1 a string is a name only after the opening brace or a comma; clearing the flag
      // keeps the value from being taken for one. {"a":"b","c":1} yields a and c.
      if (depth == 1 && expect_key) {
        if (auto k = json::parse(text.substr(i, j - i + 1)); k && k->is_string()) keys.push_back(k->get<std::string>());
        expect_key = false;
      }
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1) expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return keys;
}

// 65535 is accepted; 65536 and -1 are an "invalid value", while 200.5 or a string is an "invalid
// type". Null leaves the status unset.
util::Result<std::optional<std::uint16_t>, std::string> read_status(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint16_t>{};
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 65535) return std::optional<std::uint16_t>{static_cast<std::uint16_t>(n)};
    return util::unexpected("invalid value: " + json::describe(v) + ", expected u16");
  }
  if (v.is_number_integer()) return util::unexpected("invalid value: " + json::describe(v) + ", expected u16");
  return util::unexpected(invalid_type(v, "u16"));
}

// One value that is not a string fails the whole map, so a reply never has part of its headers
// applied. Names keep the case the plugin gave them.
util::Result<std::optional<Headers>, std::string> read_headers(const json::Value& v) {
  if (v.is_null()) return std::optional<Headers>{};
  if (!v.is_object()) return util::unexpected(invalid_type(v, "a map"));
  Headers h;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return util::unexpected(invalid_type(value, "a string"));
    h.emplace(name, value.get<std::string>());
  }
  return std::optional<Headers>{std::move(h)};
}

util::Result<std::optional<std::string>, std::string> read_body(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return util::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>{v.get<std::string>()};
}

util::Result<bool, std::string> read_block(const json::Value& v) {
  if (!v.is_boolean()) return util::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// The four members from their values (null = absent for the optional ones).
util::Result<WasmResponse, std::string> read_members(const json::Value* status, const json::Value* headers,
                                                     const json::Value* body, const json::Value* block) {
  // The order of the checks is fixed, so a reply with several bad members reports the first of
  // status, headers, body and block, wherever they stand in its text.
  WasmResponse r;
  if (status != nullptr) {
    auto s = read_status(*status);
    if (!s) return util::unexpected(s.error());
    r.status = *s;
  }
  if (headers != nullptr) {
    auto h = read_headers(*headers);
    if (!h) return util::unexpected(h.error());
    r.headers = std::move(*h);
  }
  if (body != nullptr) {
    auto b = read_body(*body);
    if (!b) return util::unexpected(b.error());
    r.body = std::move(*b);
  }
  if (block != nullptr) {
    auto b = read_block(*block);
    if (!b) return util::unexpected(b.error());
    r.block = *b;
  }
  return r;
}

// Stands in for a plugin's answer when a failure has to refuse the request.
WasmResponse block_reply() {
  WasmResponse r;
  r.status = 403;
  r.block = true;
  return r;
}

std::string timeout_error(util::Duration timeout) {
  return "WASM plugin exceeded timeout of " + std::to_string(timeout.as_millis_saturating()) + "ms";
}

}  // namespace

// ---- settings and view ------------------------------------------------------

PluginTrust PluginTrust::from_config(const config::Config& c) {
  PluginTrust t;
  t.timeout = util::Duration::from_millis(c.wasm_timeout_ms == 0 ? 1 : c.wasm_timeout_ms);
  t.fail_closed = c.wasm_fail_closed;
  t.allow_credential_headers = c.wasm_allow_credential_headers;
  return t;
}

// The outer object is written by hand to fix the member order, while each value goes through the
// JSON writer so that quotes and control characters are escaped.
std::string write_request_json(const WasmRequest& r) {
  std::string out;
  out.reserve(128 + r.body.size());
  out += "{\"uri\":";
  json::write_compact(json::Value(r.uri), out);
  out += ",\"method\":";
  json::write_compact(json::Value(r.method), out);
  out += ",\"headers\":";
  json::Value headers = json::Value::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  json::write_compact(headers, out);
  out += ",\"body\":";
  json::write_compact(json::Value(r.body), out);
  out += '}';
  return out;
}

WasmRequest build_request_view(std::string uri, std::string method,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  WasmRequest r;
  r.uri = std::move(uri);
  r.method = std::move(method);
  r.body = std::move(body);
  for (const auto& [name, value] : headers) {
    // A single byte outside the range drops the header altogether. An empty value counts as
    // visible, since all_of holds for no bytes.
    const bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return (b >= 32 && b <= 126) || b == '\t';
    });
    // Assigning through the index lets a later value replace an earlier one: "X-A: 1" and then
    // "x-a: 2" leave x-a as 2. A dropped later value leaves the earlier one in place.
    if (visible) r.headers[util::unicode::ascii_lower(name)] = value;
  }
  return r;
}

util::Result<WasmResponse, std::string> read_response(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return util::unexpected(parsed.error().to_string());
  const json::Value& v = *parsed;

  if (v.is_object()) {
    std::set<std::string_view> seen;
    // The set holds views into these strings, so the vector must not change during the loop. Names
    // other than the four may repeat without an error.
    const std::vector<std::string> keys = top_level_keys(text);
    for (const std::string& k : keys) {
      if ((k == "status" || k == "headers" || k == "body" || k == "block") && !seen.insert(k).second) {
        return util::unexpected("duplicate field `" + k + "`");
      }
    }
    // A null pointer means the member is absent, which differs from a JSON null: an absent `block`
    // stays false, a null one is an error.
    const auto member = [&v](const char* name) -> const json::Value* {
      auto it = v.find(name);
      return it == v.end() ? nullptr : &*it;
    };
    return read_members(member("status"), member("headers"), member("body"), member("block"));
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n < 3) {
      return util::unexpected("invalid length " + std::to_string(n) + ", expected struct WasmResponse with 4 elements");
    }
    if (n > 4) return util::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    // The fourth element may be left out, and `block` is then false: [null, null, "x"] replaces
    // just the body.
    return read_members(&v[0], &v[1], &v[2], n == 4 ? &v[3] : nullptr);
  }
  return util::unexpected(invalid_type(v, "struct WasmResponse"));
}

// ---- credential headers -----------------------------------------------------

bool is_credential_header(std::string_view name) {
  // Only the two cookie names depend on this list; the others also match one of the patterns
  // below.
  static constexpr std::array<std::string_view, 11> kExact = {"authorization",
                                                              "proxy-authorization",
                                                              "cookie",
                                                              "set-cookie",
                                                              "api-key",
                                                              "x-api-key",
                                                              "x-auth-token",
                                                              "x-access-token",
                                                              "x-amz-security-token",
                                                              "x-zentu-bridge-token",
                                                              "x-zentu-control-token"};
  const std::string n = util::unicode::ascii_lower(name);
  const std::string_view s = n;
  if (std::find(kExact.begin(), kExact.end(), s) != kExact.end()) return true;
  // The patterns also hide names that are not listed: "x-session-token" by its ending,
  // "x-api-version" by its prefix alone.
  return s.starts_with("x-api-") || s.find("authorization") != std::string_view::npos || s.ends_with("-token") ||
         s.ends_with("-key") || s.ends_with("-secret");
}

Headers strip_credential_headers(const Headers& headers) {
  Headers out;
  for (const auto& [name, value] : headers) {
    if (!is_credential_header(name)) out.emplace(name, value);
  }
  return out;
}

Headers plugin_visible_headers(const Headers& headers, bool allow_credential_headers) {
  return allow_credential_headers ? headers : strip_credential_headers(headers);
}

// ---- one plugin ---------------------------------------------------------------

Plugin::Plugin(std::string path, std::unique_ptr<host::Instance> instance)
    : path_(std::move(path)), instance_(std::move(instance)) {}
// Defined here because the header only declares host::Instance, and unique_ptr needs the complete
// type to delete it.
Plugin::~Plugin() = default;

util::Result<std::optional<std::string>, std::string> call_with_timeout(Plugin& plugin, std::string_view input,
                                                                        util::Duration timeout) {
  // The clock starts before the lock is requested, so waiting is charged to the call: of a 500 ms
  // limit, 450 ms spent waiting leave the module 50 ms.
  const auto start = host::Clock::now();
  // A year stands in for "no limit" without overflowing the clock.
  const auto limit = std::min<std::chrono::nanoseconds>(timeout.to_chrono(), std::chrono::hours(24 * 365));
  const auto deadline = start + limit;

  // A call that cannot have the plugin before its deadline could not use
  // its result anyway: it stops waiting then, so a slow plugin ties up a
  // caller's thread for at most the limit.
  std::unique_lock lock(plugin.mu_, std::defer_lock);
  // A free lock is granted even when the deadline has passed, hence the second look at the clock.
  if (!lock.try_lock_until(deadline) || host::Clock::now() >= deadline) return util::unexpected(timeout_error(timeout));
  // The flag is read and set only while the lock is held, and nothing resets it: after one
  // exception this instance refuses every later call.
  if (plugin.poisoned_) {
    return util::unexpected(std::string("plugin lock poisoned: poisoned lock: another task failed inside"));
  }

  host::CallResult r;
  try {
    r = plugin.instance_->call_on_request(input, deadline);
  } catch (const std::exception& e) {
    // An exception may leave the module in the middle of a call, so its state can no longer be
    // relied on. A timeout or an Error status does not set the flag.
    plugin.poisoned_ = true;
    return util::unexpected("WASM on_request error: " + std::string(e.what()));
  }
  // The result is local to this caller, so the next call may start while it is being judged.
  lock.unlock();

  // The clock is checked as well as the status, so an answer that was completed but came late is
  // discarded. Standing before the switch, this test also reports a late NoExport or Error as a
  // timeout.
  if (r.status == host::CallStatus::TimedOut || host::Clock::now() - start > limit) {
    return util::unexpected(timeout_error(timeout));
  }
  switch (r.status) {
    case host::CallStatus::NoExport: return std::optional<std::string>{};
    case host::CallStatus::Error: return util::unexpected("WASM on_request error: " + r.error);
    default: return std::optional<std::string>{std::move(r.output)};
  }
}

// ---- the set ------------------------------------------------------------------

util::Result<PluginManager, std::string> PluginManager::with_trust(const std::vector<std::string>& paths,
                                                                   PluginTrust trust) {
  // A Plugin holds a mutex and cannot be moved, so the vector keeps pointers. Copies of the
  // manager share the same instances and locks.
  std::vector<std::shared_ptr<Plugin>> plugins;
  plugins.reserve(paths.size());
  for (const std::string& path : paths) {
    // A start function gets the same limit as a call.
    const auto limit = std::min<std::chrono::nanoseconds>(
        (trust.timeout.is_zero() ? util::Duration::from_millis(1) : trust.timeout).to_chrono(),
        std::chrono::hours(24 * 365));
    std::string error;
    // The deadline is computed anew for each file, so a slow module does not use up the time of
    // the next.
    auto instance = host::Instance::load_file(path, host::Clock::now() + limit, &error);
    if (!instance) return util::unexpected("Failed to load WASM plugin " + path + ": " + error);
    plugins.push_back(std::make_shared<Plugin>(path, std::move(instance)));
    ZLOG_INFO(kTarget, "Loaded WASM plugin", {"plugin_path", path});
  }
  // Settings may come straight from a caller instead of PluginTrust::from_config, so the stored
  // timeout gets the same 1 ms floor that loading used.
  if (trust.timeout.is_zero()) trust.timeout = util::Duration::from_millis(1);
  return PluginManager(std::move(plugins), trust, false);
}

PluginManager PluginManager::without_plugins(PluginTrust trust) { return PluginManager({}, trust, false); }

PluginManager::Loaded PluginManager::from_config(const config::Config& c) {
  const PluginTrust trust = PluginTrust::from_config(c);
  auto loaded = with_trust(c.wasm_plugins, trust);
  if (loaded) return {std::move(*loaded), std::nullopt};
  // Running without the operator's plugins would silently drop whatever
  // they enforce; with fail-closed on, model requests are refused instead.
  return {trust.fail_closed ? PluginManager({}, trust, true) : without_plugins(trust), std::move(loaded.error())};
}

util::Result<WasmResponse, std::string> PluginManager::on_request(WasmRequest request) const {
  // The plugin list is empty in this state; active() still reports true, so that handlers get here
  // and are refused.
  if (load_failed_) return block_reply();

  request.headers = plugin_visible_headers(request.headers, trust_.allow_credential_headers);
  // Starting from the request itself means that plugins which change nothing yield the original
  // body and the visible headers. A plugin's status is not folded in.
  WasmResponse folded;
  folded.body = request.body;
  folded.headers = request.headers;

  std::string input;
  for (const auto& plugin : plugins_) {
    try {
      // Written again for each plugin, since the one before may have replaced the body or the
      // headers.
      input = write_request_json(request);
    } catch (const std::exception& e) {
      return util::unexpected(std::string(e.what()));
    }
    auto out = call_with_timeout(*plugin, input, trust_.timeout);
    // When the failure is tolerated, the next plugin sees the request as the last successful one
    // left it.
    if (!out) {
      ZLOG_WARN(kTarget, "WASM plugin call failed", {"error", out.error()});
      if (trust_.fail_closed) return block_reply();
      continue;
    }
    if (!out->has_value()) continue;  // no on_request export

    auto reply = read_response(**out);
    if (!reply) {
      ZLOG_WARN(kTarget, "WASM plugin returned invalid JSON: " + reply.error());
      if (trust_.fail_closed) return block_reply();
      continue;
    }
    // Tested before the body and headers are folded: a blocking reply is returned as the plugin
    // gave it, and later plugins do not run.
    if (reply->block) return std::move(*reply);
    // An absent or null body keeps the current one, but an empty string replaces it.
    if (reply->body) {
      request.body = std::move(*reply->body);
      folded.body = request.body;
    }
    if (reply->headers) {
      // The reply's map replaces the current one entirely, so {} removes every header. It is
      // filtered again because a plugin may add a credential name, which the next one must not see
      // unless allowed.
      request.headers = plugin_visible_headers(*reply->headers, trust_.allow_credential_headers);
      folded.headers = request.headers;
    }
  }
  return folded;
}

PluginOutcome run_request_plugins(const PluginManager& manager, WasmRequest request) {
  if (!manager.active()) return PluginContinue{};
  auto reply = manager.on_request(std::move(request));
  if (!reply) return PluginContinue{std::nullopt, std::move(reply.error())};
  if (reply->block) return PluginBlock{};
  // Only the body is handed on. Header changes reach later plugins in the chain but are not part
  // of this outcome.
  return PluginContinue{std::move(reply->body), std::nullopt};
}

}  // namespace zentu::plugins::wasm

#pragma once
// Request plugins: WebAssembly modules that see every model request before it
// is forwarded and may block it or rewrite its body. The plugins run in list
// order; each gets a JSON view of the request and answers a JSON reply.
//
// The API is synchronous and thread-safe: calls are meant to run on the
// blocking pool. Each plugin instance serves one call at a time under its own
// lock; the time spent waiting for the lock counts against the call's limit
// (a call gives up waiting at its deadline), and a call still running at its
// deadline is interrupted.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "util/duration.hpp"
#include "util/result.hpp"

namespace zentu::plugins::host {
class Instance;
}

namespace zentu::plugins::wasm {

using Headers = std::map<std::string, std::string>;

// The call settings, kept in the manager.
struct PluginTrust {
  util::Duration timeout = util::Duration::from_millis(500);
  bool fail_closed = true;
  bool allow_credential_headers = false;

  // From ZENTU_WASM_TIMEOUT_MS (0 counts as 1 ms), ZENTU_WASM_FAIL_CLOSED and
  // ZENTU_WASM_ALLOW_CREDENTIAL_HEADERS.
  static PluginTrust from_config(const config::Config& c);
};

// The request view, the input of "on_request".
struct WasmRequest {
  std::string uri;
  std::string method;
  Headers headers;
  std::string body;
};

// The compact JSON input: {"uri","method","headers","body"} in that order.
std::string write_request_json(const WasmRequest& r);

// Builds the view a model handler passes in: headers whose values are visible
// ASCII (bytes 32 to 126, or tab) under their lower-case names, the last
// value of a name winning.
WasmRequest build_request_view(std::string uri, std::string method,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string body);

// A plugin's reply.
struct WasmResponse {
  std::optional<std::uint16_t> status;
  std::optional<Headers> headers;
  std::optional<std::string> body;
  bool block = false;
};

// Reads a reply: a JSON object (any member order, unknown members ignored, a
// member twice is "duplicate field `{}`", `block` null is an error) or an
// array [status, headers, body, block].
util::Result<WasmResponse, std::string> read_response(std::string_view text);

// One loaded module behind its lock.
class Plugin {
 public:
  Plugin(std::string path, std::unique_ptr<host::Instance> instance);
  ~Plugin();
  const std::string& path() const { return path_; }

 private:
  friend util::Result<std::optional<std::string>, std::string> call_with_timeout(Plugin&, std::string_view,
                                                                                 util::Duration);
  std::string path_;
  std::timed_mutex mu_;
  bool poisoned_ = false;  // an earlier call ended abnormally while holding the lock
  std::unique_ptr<host::Instance> instance_;
};

// Calls "on_request" with `input`. Nothing when the module has no such
// export; an error text when the call fails, or when it (with the wait for
// the lock) takes longer than `timeout`.
util::Result<std::optional<std::string>, std::string> call_with_timeout(Plugin& plugin, std::string_view input,
                                                                        util::Duration timeout);

class PluginManager {
 public:
  // Loads every module in order; the first that fails fails the whole set
  // with "Failed to load WASM plugin {path}: {error}".
  static util::Result<PluginManager, std::string> with_trust(const std::vector<std::string>& paths, PluginTrust trust);
  // No plugins, these settings.
  static PluginManager without_plugins(PluginTrust trust);
  // Start-up: loads `wasm_plugins` with the settings of `c`. On a failure
  // the error text comes back for the caller to log, and the manager
  // refuses every request with fail-closed on (until the configuration is
  // fixed), else it holds no plugins.
  struct Loaded;
  static Loaded from_config(const config::Config& c);

  // Runs the plugins over the view and folds their replies.
  util::Result<WasmResponse, std::string> on_request(WasmRequest request) const;

  // Whether model handlers must call on_request: some plugin is loaded, or
  // loading failed with fail-closed on.
  bool active() const { return !plugins_.empty() || load_failed_; }
  std::size_t size() const { return plugins_.size(); }
  const PluginTrust& trust() const { return trust_; }

 private:
  PluginManager(std::vector<std::shared_ptr<Plugin>> plugins, PluginTrust trust, bool load_failed)
      : plugins_(std::move(plugins)), trust_(trust), load_failed_(load_failed) {}

  std::vector<std::shared_ptr<Plugin>> plugins_;
  PluginTrust trust_;
  bool load_failed_ = false;
};

struct PluginManager::Loaded {
  PluginManager manager;
  std::optional<std::string> error;  // "Failed to load WASM plugin {path}: {error}"
};

// What a model handler does after the plugins.
struct PluginContinue {
  // The body to parse again as the request; nothing when no plugin ran or
  // the plugins failed with fail-closed off.
  std::optional<std::string> body;
  // The manager's own failure, for the caller to log; the request goes on
  // unchanged.
  std::optional<std::string> error;
};
struct PluginBlock {
  std::uint16_t status = 403;
  std::string_view title = "Blocked by Plugin";
  std::string_view detail = "A WASM plugin blocked this request.";
};
using PluginOutcome = std::variant<PluginContinue, PluginBlock>;

// on_request as a handler needs it: an inactive manager continues untouched;
// an error continues (reported in PluginContinue::error); a block becomes a
// 403 whatever status the plugin gave.
PluginOutcome run_request_plugins(const PluginManager& manager, WasmRequest request);

// Credential headers are hidden from plugins unless allowed.
bool is_credential_header(std::string_view name);
Headers strip_credential_headers(const Headers& headers);
Headers plugin_visible_headers(const Headers& headers, bool allow_credential_headers);

}  // namespace zentu::plugins::wasm

#include "mcp/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/control_client.hpp"
#include "mcp/schema_sink.hpp"
#include "util/bounded_queue.hpp"

namespace zentu::mcp::report {

namespace asio = boost::asio;

namespace {
// Replies of the control API are small; a larger one is not read whole.
constexpr std::size_t kReplyLimit = 1024 * 1024;
}  // namespace

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void append_event_line(const std::filesystem::path& path, const json::Value& event) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The log holds what the agents did: owner-only from its first byte, and
  // an older file made so too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::string line = json::to_compact(event);
  line.push_back('\n');
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Wakes the telemetry task when the sink queued something while it waited.
// The sink lives in a process-wide slot and may outlive the runtime: it
// holds only the executor and a weak handle of the waiter, which the task
// owns, so nothing of a finished runtime is touched from there.
struct Waiter {
  explicit Waiter(const http::Executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // touched only on the task's executor
  bool pending = false;

  http::Task<void> wait() {
    while (!pending) {
      timer.expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending = false;
  }
};

struct Wakeup {
  http::Executor ex;
  std::weak_ptr<Waiter> waiter;
  std::atomic<bool> posted{false};

  // From any thread; at most one wake-up on its way at a time, and none
  // once the task (and with it its runtime) is gone.
  static void notify(const std::shared_ptr<Wakeup>& w) {
    if (w->waiter.expired() || w->posted.exchange(true)) return;
    asio::post(w->ex, [w] {
      w->posted = false;
      if (auto waiter = w->waiter.lock()) {
        waiter->pending = true;
        waiter->timer.cancel();
      }
    });
  }
};

struct Reporter::State {
  http::Executor ex;
  std::string base;
  std::filesystem::path events_path;
  std::string session;
  std::optional<std::string> token;
  std::optional<http::Client> client;  // none when it could not be built

  // Events posted and not yet settled, by a number of their own.
  std::mutex mu;
  std::uint64_t next_post = 0;
  std::map<std::uint64_t, json::Value> in_flight;

  http::ClientRequest request(std::string method, std::string_view path, bool with_token) const {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = base + std::string(path);
    r.total_timeout = kRequestLimit;
    if (with_token && token) r.headers.set("x-zentu-control-token", *token);
    return r;
  }

  // The status and body of one exchange; none when it failed.
  struct Reply {
    std::uint16_t status = 0;
    std::string body;
  };
  http::Task<std::optional<Reply>> exchange(http::ClientRequest r) const {
    if (!client) co_return std::nullopt;
    // Calls and their co_await stay separate statements: GCC 12 can destroy
    // a temporary of a full-expression holding a co_await twice.
    auto sending = client->send(std::move(r));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::nullopt;
    Reply reply{sent->status, {}};
    if (sent->body) {
      auto body = co_await http::read_to_end(*sent->body, kReplyLimit);
      if (!body) co_return std::nullopt;
      reply.body = std::move(*body);
    }
    co_return reply;
  }

  http::Task<std::optional<json::Value>> get_json(std::string path, bool with_token) const {
    auto asking = exchange(request("GET", path, with_token));
    auto reply = co_await std::move(asking);
    if (!reply) co_return std::nullopt;
    auto v = json::parse(reply->body);
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }

  // The event, when it was still in flight (drain may have logged it).
  std::optional<json::Value> settle(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = in_flight.find(id);
    if (it == in_flight.end()) return std::nullopt;
    json::Value event = std::move(it->second);
    in_flight.erase(it);
    return event;
  }
};

namespace {

http::Task<void> post_event(std::shared_ptr<Reporter::State> s, std::uint64_t id, std::string body) {
  auto r = s->request("POST", "/api/mcp-event", true);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  auto posting = s->exchange(std::move(r));
  auto reply = co_await std::move(posting);
  const bool delivered = reply && reply->status >= 200 && reply->status <= 299;
  auto event = s->settle(id);
  if (!delivered && event) append_event_line(s->events_path, *event);
}

http::Task<void> post_telemetry(std::shared_ptr<Reporter::State> s, util::QueueReceiver<json::Value> rx,
                                std::shared_ptr<Waiter> waiter) {
  for (;;) {
    auto first = rx.try_recv();
    if (!first) {
      if (rx.senders_gone()) co_return;
      co_await waiter->wait();
      continue;
    }
    json::Value batch = json::Value::array();
    batch.push_back(std::move(*first));
    co_await http::sleep_for(Reporter::kTelemetryPause);
    while (batch.size() < Reporter::kTelemetryBatch) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto r = s->request("POST", "/api/schema-telemetry", true);
    r.headers.set("content-type", "application/json");
    r.body = json::to_compact(batch);
    auto posting = s->exchange(std::move(r));
    (void)co_await std::move(posting);
  }
}

}  // namespace

Reporter Reporter::create(const http::Executor& ex, const std::string& state_dir, std::string session) {
  auto s = std::make_shared<State>();
  s->ex = ex;
  s->base = config::control_base_url();
  s->events_path = std::filesystem::path(state_dir) / "mcp-events.jsonl";
  s->session = std::move(session);
  s->token = config::control_client_token(state_dir);
  if (auto client = http::Client::create(ex)) s->client.emplace(std::move(*client));
  return Reporter(std::move(s));
}

const std::string& Reporter::base() const { return s_->base; }
const std::filesystem::path& Reporter::events_path() const { return s_->events_path; }
const std::string& Reporter::session() const { return s_->session; }
const std::optional<std::string>& Reporter::token() const { return s_->token; }

void Reporter::report(json::Value event) const {
  if (event.is_object() && !event.contains("session")) event["session"] = s_->session;
  std::string body = json::to_compact(event);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    id = s_->next_post++;
    s_->in_flight.emplace(id, std::move(event));
  }
  http::spawn_detached(s_->ex, post_event(s_, id, std::move(body)));
}

namespace {

// Runs `task` where the reporter's client lives (its own worker, or the
// caller's), and resumes the caller where it was.
template <typename T>
http::Task<T> on_reporter(const http::Executor& ex, http::Task<T> task) {
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

}  // namespace

http::Task<bool> Reporter::check_approval(std::string_view server, std::string_view tool, std::string_view args_hash,
                                          std::string_view task_id, std::string_view schema_digest,
                                          std::string_view reason) const {
  std::string path = "/api/approvals/check?server=" + urlencode(server) + "&tool=" + urlencode(tool) +
                     "&args_hash=" + urlencode(args_hash) + "&task_id=" + urlencode(task_id) +
                     "&schema_digest=" + urlencode(schema_digest) + "&session=" + urlencode(s_->session) +
                     "&reason=" + urlencode(reason);
  auto asking = on_reporter(s_->ex, s_->get_json(std::move(path), true));
  auto v = co_await std::move(asking);
  if (!v || !v->is_object()) co_return false;
  auto it = v->find("granted");
  co_return it != v->end() && it->is_boolean() && it->get<bool>();
}

http::Task<std::vector<std::string>> Reporter::session_labels() const {
  auto asking = session_labels_answer();
  auto labels = co_await std::move(asking);
  co_return labels ? std::move(*labels) : std::vector<std::string>{};
}

http::Task<std::optional<std::vector<std::string>>> Reporter::session_labels_answer() const {
  auto asking = on_reporter(s_->ex, s_->get_json("/api/session-labels?session=" + urlencode(s_->session), false));
  auto v = co_await std::move(asking);
  if (!v || !v->is_object()) co_return std::nullopt;
  auto it = v->find("labels");
  if (it == v->end() || !it->is_array()) co_return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& l : *it)
    if (l.is_string()) labels.push_back(l.get<std::string>());
  co_return labels;
}

http::Task<std::optional<std::string>> Reporter::kill_switch_scope() const {
  auto asking = on_reporter(s_->ex, s_->get_json("/api/kill-switch", false));
  auto v = co_await std::move(asking);
  if (!v || !v->is_object()) co_return std::nullopt;
  auto it = v->find("scope");
  if (it == v->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

void Reporter::attach_schema_telemetry() const {
  auto [tx, rx] = util::bounded_queue<json::Value>(kSchemaTelemetryQueue);
  auto waiter = std::make_shared<Waiter>(s_->ex);
  auto wake = std::make_shared<Wakeup>();
  wake->ex = s_->ex;
  wake->waiter = waiter;
  install_json_schema_sink(std::move(tx), [wake] { Wakeup::notify(wake); });
  http::spawn_detached(s_->ex, post_telemetry(s_, std::move(rx), std::move(waiter)));
}

http::Task<void> Reporter::drain(std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->in_flight.empty()) co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A short wait: the process that drains ends right after.
    co_await http::sleep_for(std::chrono::milliseconds(1));
  }
  std::map<std::uint64_t, json::Value> left;
  {
    std::lock_guard lock(s_->mu);
    left.swap(s_->in_flight);
  }
  for (const auto& [id, event] : left) append_event_line(s_->events_path, event);
}

}  // namespace zentu::mcp::report

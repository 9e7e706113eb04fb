/*
 * Keeps cache entries as JSON strings in a Redis server through the blocking hiredis client.
 * RedisStore::create only turns the URL into settings and opens nothing, so a wrong host or
 * password shows at the first operation. get, put and count each open a connection of their own
 * with connect, which logs in and selects the database if the settings ask for it, then send one
 * command and close. Failures come back as StoreError values, and expiry is left to the server.
 */
#include "cache/redis_store.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/time.h>

#include <hiredis/hiredis.h>
#include <boost/url/parse.hpp>

namespace zentu::cache::redis_store {

namespace {

using store::StoreError;

util::Unexpected<StoreError> redis_error(std::string text) {
  return util::unexpected(StoreError(StoreError::Kind::Redis, std::move(text)));
}

// redisFree also closes the socket, so a Context that goes out of scope ends the connection,
// including on an early return after a failed AUTH.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
// Frees the reply together with its text and nested elements, so what is needed from a reply has
// to be copied or parsed while the Reply lives.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval as_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder goes into microseconds, which have to stay below one million: 1500 ms becomes 1
  // s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The client's text for a failed connection or exchange. A socket time-out
// reads as "Resource temporarily unavailable"; say what it was.
std::string failure_text(const redisContext* c) {
  std::string text = c->errstr[0] != '\0' ? c->errstr : "no reply from server";
  if (c->err == REDIS_ERR_IO &&
      (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK) || text == std::strerror(ETIMEDOUT)))
    text = "timed out after " + std::to_string(kTimeout.count()) + " ms (" + text + ")";
  return text;
}

// Sends one command with binary-safe arguments; an error reply is a failure.
util::Result<Reply, StoreError> command(redisContext* c, std::initializer_list<std::string_view> args) {
  // Pointers and lengths travel side by side, so an argument with spaces or zero bytes stays one
  // argument. The views only need to last until the call returns.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  // A null reply means the exchange itself failed and the reason is in the context; an error reply
  // came from the server over a working connection.
  if (!r) return redis_error(failure_text(c));
  if (r->type == REDIS_REPLY_ERROR) return redis_error(std::string(r->str, r->len));
  return r;
}

util::Result<Context, StoreError> connect(const ClientSettings& s) {
  const timeval limit = as_timeval(kTimeout);
  // For a Unix socket, host holds the socket's path and the port is not used.
  Context c(s.unix_socket ? redisConnectUnixWithTimeout(s.host.c_str(), limit)
                          : redisConnectWithTimeout(s.host.c_str(), s.port, limit));
  // Null means no memory for the context. Other failures still give a context, with err set.
  if (!c) return redis_error("cannot allocate a connection");
  if (c->err != 0) return redis_error(failure_text(c.get()));
  // Every read and write of the exchange waits at most the same time.
  if (redisSetTimeout(c.get(), limit) != REDIS_OK) return redis_error(failure_text(c.get()));
  // Login comes before SELECT, since a server that requires a password refuses other commands
  // until then. A user name without a password sends no AUTH.
  if (s.password) {
    auto r = s.username.empty() ? command(c.get(), {"AUTH", *s.password})
                                : command(c.get(), {"AUTH", s.username, *s.password});
    if (!r) return util::unexpected(r.error());
  }
  // The selected database belongs to the connection, so it has to be chosen again on each new one.
  if (s.db) {
    const std::string db = std::to_string(*s.db);
    auto r = command(c.get(), {"SELECT", db});
    if (!r) return util::unexpected(r.error());
  }
  return c;
}

bool parse_db(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that does not fit, so the end is compared too: "3x"
  // fails. Overflow fails through ec. A minus sign is accepted here and refused by the caller.
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

util::Result<RedisStore, StoreError> RedisStore::create(std::string_view url, util::Duration ttl) {
  // The reasons below never repeat the URL: it may carry a password.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return redis_error("invalid redis URL: not an absolute URL");
  const auto& u = *parsed;
  auto settings = std::make_shared<ClientSettings>();
  const std::string scheme(u.scheme());

  if (scheme == "redis") {
    if (!u.has_authority() || u.host_address().empty()) return redis_error("invalid redis URL: no host");
    settings->host = u.host_address();
    if (u.has_port()) {
      // Wider than a port, so that 70000 is read whole and then refused by the range test; the
      // cast to 16 bits follows only after that.
      std::uint32_t port = 0;
      const std::string_view p = u.port();
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535)
        return redis_error("invalid redis URL: bad port");
      settings->port = static_cast<std::uint16_t>(port);
    }
    std::string path = u.path();
    // Without a path, or with just "/", db stays unset and no SELECT is sent, which leaves the
    // server's default database. "/2" selects database 2.
    if (!path.empty() && path != "/") {
      std::int64_t db = 0;
      if (!parse_db(std::string_view(path).substr(1), db) || db < 0)
        return redis_error("invalid redis URL: the path must be a database number");
      settings->db = db;
    }
  } else if (scheme == "unix" || scheme == "redis+unix") {
    settings->unix_socket = true;
    // The whole path names the socket, so this form has no place for a database number.
    settings->host = u.path();
    if (settings->host.empty()) return redis_error("invalid redis URL: no socket path");
  } else {
    return redis_error("invalid redis URL: unsupported scheme");
  }
  if (u.has_userinfo()) {
    // Both parts come back percent-decoded, so %40 in the URL reaches AUTH as "@".
    settings->username = u.user();
    if (u.has_password()) settings->password = std::string(u.password());
  }
  return RedisStore(std::move(settings), ttl);
}

util::Result<std::optional<entry::Entry>, StoreError> RedisStore::get(std::string_view key) const {
  auto c = connect(*client_);
  if (!c) return util::unexpected(c.error());
  std::string rkey;
  rkey.reserve(kKeyPrefix.size() + key.size());
  rkey.append(kKeyPrefix).append(key);
  auto r = command(c->get(), {"GET", rkey});
  if (!r) return util::unexpected(r.error());
  const redisReply& reply = **r;
  // A missing key is a success with an empty optional, not an error. An entry the server has
  // expired looks the same.
  if (reply.type == REDIS_REPLY_NIL) return std::optional<entry::Entry>();
  if (reply.type != REDIS_REPLY_STRING) return redis_error("reply is not a string");
  auto e = entry::from_json(std::string_view(reply.str, reply.len));
  // The server answered properly but the stored text is no entry, so the error is Corrupt and can
  // be told apart from a connection failure.
  if (!e) return util::unexpected(StoreError(StoreError::Kind::Corrupt, e.error().to_string()));
  return std::optional<entry::Entry>(std::move(*e));
}

util::Result<void, StoreError> RedisStore::put(const entry::Entry& e) const {
  std::string json;
  json.reserve(128);
  // The entry is written out before connecting, so one that cannot be serialised costs no network
  // exchange.
  if (auto w = entry::write_json(e, json); !w)
    return util::unexpected(StoreError(StoreError::Kind::Corrupt, w.error().to_string()));
  auto c = connect(*client_);
  if (!c) return util::unexpected(c.error());
  std::string rkey;
  rkey.reserve(kKeyPrefix.size() + e.key.size());
  rkey.append(kKeyPrefix).append(e.key);

  // A placeholder so that r can be declared before the branches; both of them overwrite it.
  util::Result<Reply, StoreError> r = util::unexpected(StoreError());
  // A zero TTL means the entry never expires, so it is stored with a plain SET.
  if (ttl_.is_zero()) {
    r = command(c->get(), {"SET", rkey, json});
  } else {
    // The server refuses an expiry of 0 seconds; a short non-zero TTL still
    // means the entry should live a little, so it gets the shortest one.
    const std::uint64_t secs = ttl_.secs == 0 ? 1 : ttl_.secs;
    // Only whole seconds are sent: a TTL of 2.9 s goes out as 2, one of 0.5 s as 1.
    const std::string secs_text = std::to_string(secs);
    r = command(c->get(), {"SETEX", rkey, secs_text, json});
  }
  if (!r) return util::unexpected(r.error());
  const redisReply& reply = **r;
  // SET and SETEX both answer with a status when they have stored the value.
  if (reply.type != REDIS_REPLY_STATUS) return redis_error("unexpected reply to a write");
  return {};
}

util::Result<std::uint64_t, StoreError> RedisStore::count() const {
  auto c = connect(*client_);
  if (!c) return util::unexpected(c.error());
  // The prefix limits the count to this store's keys when the database is shared. KEYS goes
  // through the whole keyspace and sends back every matching name, of which only the number is
  // used.
  std::string pattern(kKeyPrefix);
  pattern += '*';
  auto r = command(c->get(), {"KEYS", pattern});
  if (!r) return util::unexpected(r.error());
  const redisReply& reply = **r;
  if (reply.type != REDIS_REPLY_ARRAY) return redis_error("reply is not an array");
  return static_cast<std::uint64_t>(reply.elements);
}

}  // namespace zentu::cache::redis_store

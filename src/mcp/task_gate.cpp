#include "mcp/task_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "types/envelope.hpp"
#include "types/reason.hpp"
#include "types/trust.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::task_gate {

namespace {

namespace fs = std::filesystem;
using zentu_types::reason::kAllowedByte;
using zentu_types::reason::TaskReason;
using zentu_types::reason::to_byte;
using Error = util::Unexpected<std::string>;

// A path: unset, not UTF-8 or empty is none; otherwise used as written.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !util::unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// "1", "yes", "true" or "required" in any ASCII letter case, untrimmed.
bool env_required() {
  const char* v = std::getenv("ZENTU_TASK_REQUIRED");
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "1" || s == "yes" || s == "true" || s == "required";
}

std::optional<std::string> env_audience() {
  const char* v = std::getenv("ZENTU_TASK_AUDIENCE");
  if (v == nullptr || !util::unicode::is_valid_utf8(v)) return std::nullopt;
  const std::string_view t = util::unicode::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Error fail(std::string text) { return util::unexpected(std::move(text)); }
Error fail(std::string_view prefix, TaskReason r) {
  return fail(std::string(prefix) + std::string(zentu_types::reason::text(r)));
}

// One more byte than an envelope may have, so the reader still refuses an
// over-long file without this reading all of it.
constexpr std::size_t kReadLimit = zentu_types::verify::kMaxEnvelopeBytes + 1;

// The first `limit` bytes of the regular file at `path`. It is opened
// without blocking and anything else refused: a FIFO named like an envelope
// would hold the wrapper's start until a writer came, for ever.
util::Result<std::string, std::string> read_regular(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(path + ": " + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string bytes;
  char buf[16 * 1024];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Every entry of `dir` named *.json, *.yaml or *.yml (exact case), parsed and
// stored under its digest; a folder that cannot be looked at is no folder.
util::Result<void, std::string> load_parents(const std::string& dir, zentu_types::trust::MemoryParentStore& store) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (const fs::directory_iterator end; it != end;) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A name whose only dot opens it (".json") has no extension.
    const std::string_view ext =
        dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (ext == "json" || ext == "yaml" || ext == "yml") {
      // Sub-folders are not passed over: one named x.json fails here.
      auto bytes = read_regular(path.string(), kReadLimit);
      if (!bytes) return fail(bytes.error());
      auto env = zentu_types::verify::parse_envelope_bytes(*bytes);
      if (!env) return fail(path.string() + ": ", env.error());
      auto digest = zentu_types::envelope::envelope_digest(*env);
      if (!digest) return fail(std::move(digest.error()));
      store.envelopes.insert_or_assign(std::move(*digest), std::move(*env));
    }
    it.increment(ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

std::optional<std::string_view> known(std::string_view digest) {
  if (digest.empty()) return std::nullopt;
  return digest;
}

}  // namespace

TaskGate::TaskGate(bool required, std::shared_ptr<const util::WallClock> clock)
    : required_(required), clock_(std::move(clock)) {}

TaskGate::TaskGate(TaskGate&& other) noexcept
    : audience_(std::move(other.audience_)),
      authority_(std::move(other.authority_)),
      tool_calls_(other.tool_calls_.load()),
      required_(other.required_),
      clock_(std::move(other.clock_)),
      not_before_(other.not_before_),
      expires_at_(other.expires_at_) {}

TaskGate TaskGate::off(bool required) { return TaskGate(required, util::SystemWallClock::shared()); }

util::Result<TaskGate, std::string> TaskGate::from_env() { return from_env(util::SystemWallClock::shared()); }

util::Result<TaskGate, std::string> TaskGate::from_env(std::shared_ptr<const util::WallClock> clock) {
  const bool required = env_required();
  const auto envelope_path = env_path("ZENTU_TASK_ENVELOPE");
  const auto trust_path = env_path("ZENTU_TRUST_STORE");
  const auto audience = env_audience();
  const auto parent_dir = env_path("ZENTU_PARENT_STORE_DIR");

  if (!envelope_path || !trust_path) {
    if (required) return fail("ZENTU_TASK_REQUIRED is set but ZENTU_TASK_ENVELOPE / ZENTU_TRUST_STORE are missing");
    // An envelope without a store to check it against (or the reverse) is a
    // mistake, not a wish to run without a gate.
    if (envelope_path || trust_path) return fail("ZENTU_TASK_ENVELOPE and ZENTU_TRUST_STORE must be set together");
    return TaskGate(false, std::move(clock));
  }

  // The store itself refuses what is not a regular file; this names why.
  if (struct stat st{}; ::stat(trust_path->c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail("trust store " + *trust_path + ": not a regular file");
  auto store = zentu_types::trust::TrustStore::load(*trust_path);
  if (!store) return fail("trust store: ", store.error());

  zentu_types::trust::MemoryParentStore parents;
  if (parent_dir) {
    auto loaded = load_parents(*parent_dir, parents);
    if (!loaded) return fail(loaded.error());
  }

  auto bytes = read_regular(*envelope_path, kReadLimit);
  if (!bytes) return fail("read task envelope " + bytes.error());
  auto envelope = zentu_types::verify::parse_envelope_bytes(*bytes);
  if (!envelope) return fail("parse task envelope: ", envelope.error());

  const std::string now = util::time::format_rfc3339_millis(clock->now());
  std::optional<std::string_view> expected_audience;
  if (audience) expected_audience = *audience;
  auto authority = zentu_types::verify::verify(*envelope, zentu_types::verify::VerifyContext{*store, parents, now,
                                                                                             expected_audience});
  if (!authority) return fail("verify task envelope: ", authority.error());

  // Verification has read both times already.
  const auto not_before = util::time::parse_rfc3339(authority->envelope.not_before);
  const auto expires_at = util::time::parse_rfc3339(authority->envelope.expires_at);
  if (!not_before || !expires_at) return fail("verify task envelope: ", TaskReason::TaskMalformed);

  TaskGate gate(required, std::move(clock));
  gate.audience_ = audience;
  gate.authority_ = std::make_shared<const zentu_types::verify::VerifiedAuthority>(std::move(*authority));
  gate.not_before_ = *not_before;
  gate.expires_at_ = *expires_at;
  return gate;
}

std::uint8_t TaskGate::check_tool_call(const ToolCall& call) const {
  if (!authority_) return required_ ? to_byte(TaskReason::TaskMissing) : kAllowedByte;

  const util::time::UnixTime t = clock_->now();
  const util::time::Instant now{static_cast<std::int64_t>(t.secs), t.nanos};
  if (now < not_before_) return to_byte(TaskReason::TaskNotYetValid);
  if (now >= expires_at_) return to_byte(TaskReason::TaskExpired);

  if (audience_ && *audience_ != authority_->envelope.audience) return to_byte(TaskReason::TaskActionOutOfScope);

  auto allowed = authority_->allows_tool(call.server, call.tool, known(call.schema_digest), known(call.args_hash));
  if (!allowed) return to_byte(allowed.error());

  if (const auto& budgets = authority_->effective_capabilities.budgets) {
    // One atomic step takes the slot; a call past the limit gives it back,
    // so racing calls never let more than the limit through.
    const std::uint64_t n = tool_calls_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > budgets->max_tool_calls) {
      tool_calls_.fetch_sub(1, std::memory_order_relaxed);
      return to_byte(TaskReason::TaskBudgetExhausted);
    }
  }
  return kAllowedByte;
}

identity_ctx::IdentityContext TaskGate::identity_overlay() const {
  identity_ctx::IdentityContext c;
  if (!authority_) return c;
  const auto& env = authority_->envelope;
  c.task_id = env.task_id;
  if (env.parent) c.parent_task_id = env.parent->task_id;
  c.principal_subject = env.principal.subject;
  c.principal_issuer = env.principal.issuer;
  if (!env.agent_scope.names.empty()) c.agent_name = env.agent_scope.names.front();
  return c;
}

}  // namespace zentu::mcp::task_gate

/*
 * Compiles schemas and validates arguments by handing the heavy step to a worker pool and waiting
 * for its one reply. compile_on admits the schema on the calling thread, has a worker build the
 * validator and packs it with digest and limits into an AdmittedSchema. validate_on checks size
 * and shape on the calling thread, lets a worker run that validator, and hashes the arguments only
 * when no error came back. Pool trouble becomes a timeout error or an unavailable verdict and is
 * counted in telemetry.
 */
#include "schema/validate.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <variant>

#include "schema/admit.hpp"
#include "schema/engine.hpp"
#include "schema/jcs.hpp"
#include "schema/pool.hpp"
#include "schema/telemetry.hpp"

namespace zentu_schema::validate {

using pool::Clock;
using telemetry::UnavailableCause;
using zentu::json::Value;
using zentu::util::Result;
using zentu::util::unexpected;

namespace {

constexpr std::size_t kBuildMessageBytes = 200;

// How long a compile waits for the pool in wall time. The budget itself is
// CPU time on the worker; this only bounds a wait on a machine so busy (or a
// pool so full) that the job does not run at all.
constexpr auto kCompileWaitLimit = std::chrono::seconds(10);

struct Expired {};
struct Panicked {};
struct BuildFailed {
  std::string message;
};
using CompileReply = std::variant<std::shared_ptr<const engine::Validator>, BuildFailed, Expired, Panicked>;
using ValidateReply = std::variant<std::vector<SanitizedError>, Expired, Panicked>;

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// "$" and the failing value's JSON Pointer, cut on a character boundary
// after kMaxErrorPathBytes and marked with "…": the keys in a path come from
// the caller, and the error text is sent back and recorded once per error.
std::string error_path(std::string_view pointer) {
  std::string path = "$";
  if (pointer.size() + 1 <= error::kMaxErrorPathBytes) return path.append(pointer);
  // One byte more than the limit is assembled on purpose: cut_at_char_boundary looks at the first
  // byte past the cut to see whether a character is being split. The mark is added after the cut,
  // so a shortened path can be up to three bytes longer than the limit.
  path = cut_at_char_boundary(path.append(pointer.substr(0, error::kMaxErrorPathBytes)), error::kMaxErrorPathBytes);
  return path.append("\xE2\x80\xA6");
}

// The build is charged the CPU time of the worker that runs it, against the
// compile budget; `give_up` is when the caller stops waiting, a wall-clock
// bound far beyond the budget for a machine too busy to run the job at all.
class CompileJob final : public pool::Job {
 public:
  CompileJob(Value schema, std::chrono::milliseconds budget, Clock::time_point give_up,
             pool::OneShot<CompileReply>::Sender reply)
      : schema_(std::move(schema)), budget_(budget), give_up_(give_up), reply_(std::move(reply)) {}

  void run() override {
    // The job may have waited in the queue until its caller left; building then would only hold up
    // the worker.
    if (passed(give_up_)) return reply_.send(Expired{});
    const auto started = engine::Deadline::thread_cpu_now();
    engine::Options options;  // formats asserted, meta-schema checked again
    auto built = engine::build(schema_, options, engine::Deadline::thread_cpu(budget_));
    if (!built) {
      if (built.error().expired) return reply_.send(Expired{});
      return reply_.send(BuildFailed{cut_at_char_boundary(std::move(built.error().message), kBuildMessageBytes)});
    }
    // Checked again after a successful build, so a validator that is ready too late is dropped and
    // the caller sees a timeout either way.
    if (engine::Deadline::thread_cpu_now() - started > budget_ || passed(give_up_)) return reply_.send(Expired{});
    reply_.send(std::move(*built));
  }
  void fail() noexcept override { reply_.send(Panicked{}); }

 private:
  Value schema_;
  std::chrono::milliseconds budget_;
  Clock::time_point give_up_;
  pool::OneShot<CompileReply>::Sender reply_;
};

// Owns a copy of the arguments and a share of the validator, because the caller may stop waiting
// and go away while the worker still reads both.
class ValidationJob final : public pool::Job {
 public:
  ValidationJob(Value arguments, std::shared_ptr<const engine::Validator> validator, Clock::time_point deadline,
                std::uint32_t max_errors, pool::OneShot<ValidateReply>::Sender reply)
      : arguments_(std::move(arguments)),
        validator_(std::move(validator)),
        deadline_(deadline),
        max_errors_(max_errors),
        reply_(std::move(reply)) {}

  void run() override {
    if (passed(deadline_)) return reply_.send(Expired{});
    const std::size_t cap = std::max<std::uint32_t>(max_errors_, 1);
    std::vector<SanitizedError> errors;
    // Tells a stop for lateness from a stop at the error cap, since the sink returns Stop for
    // both.
    bool late = false;
    const std::function<engine::Next(const engine::Failure&)> sink = [&](const engine::Failure& f) {
      if (passed(deadline_)) {
        late = true;
        return engine::Next::Stop;
      }
      // Stored before the cap is compared, so a reported failure leaves at least one error even
      // with max_errors at 0; validate_on takes an empty list to mean valid.
      errors.push_back(SanitizedError{error_path(f.instance_path), f.keyword, std::string(error::kConstraintFailed)});
      return errors.size() >= cap ? engine::Next::Stop : engine::Next::Continue;
    };
    const engine::Outcome outcome = validator_->validate(arguments_, deadline_, sink);
    // The worker catches this and calls fail, so the caller gets Panicked and the cause
    // worker_panic.
    if (outcome == engine::Outcome::TooDeep) throw std::runtime_error("evaluation nested too deeply");
    if (late || outcome == engine::Outcome::Expired || passed(deadline_)) return reply_.send(Expired{});
    reply_.send(std::move(errors));
  }
  void fail() noexcept override { reply_.send(Panicked{}); }

 private:
  Value arguments_;
  std::shared_ptr<const engine::Validator> validator_;
  Clock::time_point deadline_;
  std::uint32_t max_errors_;
  pool::OneShot<ValidateReply>::Sender reply_;
};

telemetry::Duration since(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return telemetry::from_nanos(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

std::optional<UnavailableCause> submit_cause(pool::SchemaPool* p, std::unique_ptr<pool::Job> job) {
  if (!p) return UnavailableCause::PoolInit;
  switch (p->submit(std::move(job))) {
    case pool::SchemaPool::Submit::Accepted: return std::nullopt;
    case pool::SchemaPool::Submit::QueueFull: return UnavailableCause::QueueFull;
    case pool::SchemaPool::Submit::PoolInit: return UnavailableCause::PoolInit;
  }
  return UnavailableCause::PoolInit;
}

ArgumentValidation limit_outcome(std::string reason) {
  ArgumentValidation r;
  r.errors.push_back(SanitizedError{"$", "limit", reason});
  r.reason = std::move(reason);
  r.verdict = SchemaVerdict::InvalidParameters;
  return r;
}

ArgumentValidation unavailable(UnavailableCause cause) {
  telemetry::record_unavailable(cause);
  ArgumentValidation r;
  r.reason = "validation_unavailable:" + std::string(telemetry::cause_name(cause));
  r.verdict = SchemaVerdict::ValidationUnavailable;
  return r;
}

// The shape walk: the first limit the arguments break, by depth, string
// size, array length and member count; then the count of all values.
class ShapeWalk {
 public:
  explicit ShapeWalk(const SchemaLimits& l) : l_(l) {}

  std::optional<std::string> run(const Value& v) {
    // Breaches found on the way win over the node count, which is compared only after the whole
    // value was walked; the text therefore reports the full count, not the first number over the
    // limit.
    if (auto e = visit(v, 0)) return e;
    if (nodes_ > l_.argument_nodes) return error::limit_text("argument_nodes", nodes_, l_.argument_nodes);
    return std::nullopt;
  }

 private:
  std::optional<std::string> visit(const Value& v, std::uint32_t depth) {
    // Stops at the largest value instead of wrapping to a small count that would pass.
    if (nodes_ < std::numeric_limits<std::uint32_t>::max()) ++nodes_;
    // The root has depth 0 and scalars count as a level: with a limit of 64, a number inside 64
    // nested arrays passes, while inside 65 it sits at depth 65 and is refused. Checked before
    // descending, which also bounds the recursion.
    if (depth > l_.argument_nesting_depth)
      return error::limit_text("argument_nesting_depth", depth, l_.argument_nesting_depth);
    if (v.is_string()) {
      const auto size = v.get_ref<const std::string&>().size();
      if (size > l_.individual_string) return error::limit_text("individual_string", size, l_.individual_string);
    } else if (v.is_array()) {
      if (v.size() > l_.array_elements) return error::limit_text("array_elements", v.size(), l_.array_elements);
      for (const auto& e : v)
        if (auto err = visit(e, depth + 1)) return err;
    } else if (v.is_object()) {
      if (v.size() > l_.object_properties)
        return error::limit_text("object_properties", v.size(), l_.object_properties);
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        // A key is a string the schema reads (patternProperties,
        // propertyNames) and the error paths quote: held to the same limit.
        if (k.size() > l_.individual_string)
          return error::limit_text("individual_string", k.size(), l_.individual_string);
        if (auto err = visit(e, depth + 1)) return err;
      }
    }
    return std::nullopt;
  }

  const SchemaLimits& l_;
  std::uint32_t nodes_ = 0;
};

}  // namespace

// text[max] is the first byte to go; while it is a UTF-8 continuation byte, the cut moves back
// towards the start of that character. "a€" is the bytes 61 E2 82 AC: with max 3, end goes from 3
// to 1 and "a" is left.
std::string cut_at_char_boundary(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

Result<AdmittedSchema, SchemaError> compile_on(pool::SchemaPool* p, const Value& schema, SchemaLimits limits) {
  // Done first because admission, the compile budget and the limits stored in the result all take
  // the lowered values.
  limits = limits.clamped();
  admit::AdmissionReport report = admit::admit_schema(schema, limits);
  if (!report.admitted) return unexpected(SchemaError(SchemaError::Kind::CompileFailed, std::move(report.message)));

  const auto start = Clock::now();
  const auto budget = std::chrono::milliseconds(limits.compile_budget_ms);
  const auto deadline = start + kCompileWaitLimit;
  auto [sender, receiver] = pool::OneShot<CompileReply>::make();
  // Pool failures surface as CompileTimeout, whether the queue was full, there was no pool or time
  // ran out; only the telemetry cause tells them apart.
  if (auto cause = submit_cause(p, std::make_unique<CompileJob>(schema, budget, deadline, std::move(sender)))) {
    telemetry::record_unavailable(*cause);
    return unexpected(SchemaError(SchemaError::Kind::CompileTimeout));
  }
  std::optional<CompileReply> reply = receiver.wait_until(deadline);
  auto timeout = [](UnavailableCause cause) {
    telemetry::record_unavailable(cause);
    return unexpected(SchemaError(SchemaError::Kind::CompileTimeout));
  };
  // No reply also covers a channel closed without an answer, as when the pool is destroyed with
  // the job still queued; it counts as a deadline too.
  if (!reply || std::holds_alternative<Expired>(*reply)) return timeout(UnavailableCause::Deadline);
  if (std::holds_alternative<Panicked>(*reply)) return timeout(UnavailableCause::WorkerPanic);
  if (auto* failed = std::get_if<BuildFailed>(&*reply))
    return unexpected(SchemaError(SchemaError::Kind::CompileFailed, std::move(failed->message)));

  // Measured from before the submit, so time in the queue is included; only successful compiles
  // get here.
  telemetry::record_compile_latency(since(start));
  AdmittedSchema out;
  out.digest_ = std::move(*report.digest);
  out.schema_ = schema;
  out.validator_ = std::get<std::shared_ptr<const engine::Validator>>(std::move(*reply));
  out.limits_ = limits;
  return out;
}

Result<AdmittedSchema, SchemaError> compile(const Value& schema, SchemaLimits limits) {
  return compile_on(pool::global(), schema, limits);
}

ArgumentValidation validate_on(pool::SchemaPool* p, const AdmittedSchema& schema, const Value& arguments) {
  const SchemaLimits& l = schema.limits_;
  {
    std::string text;
    admit::write_compact(arguments, text);
    if (text.size() > l.max_argument_bytes) return limit_outcome("arguments_oversized");
  }
  if (auto broken = ShapeWalk(l).run(arguments))
    return limit_outcome(SchemaError(SchemaError::Kind::LimitExceeded, std::move(*broken)).display());

  const auto start = Clock::now();
  // The clock starts after the size and shape checks, and one deadline covers queue time,
  // evaluation and the wait below.
  const auto deadline = start + std::chrono::milliseconds(l.validation_deadline_ms);
  auto [sender, receiver] = pool::OneShot<ValidateReply>::make();
  auto job = std::make_unique<ValidationJob>(arguments, schema.validator_, deadline, l.max_errors, std::move(sender));
  if (auto cause = submit_cause(p, std::move(job))) return unavailable(*cause);
  std::optional<ValidateReply> reply = receiver.wait_until(deadline);
  if (!reply || std::holds_alternative<Expired>(*reply)) return unavailable(UnavailableCause::Deadline);
  if (std::holds_alternative<Panicked>(*reply)) return unavailable(UnavailableCause::WorkerPanic);

  // Recorded for valid and invalid arguments alike, and before the hashing, so the latency leaves
  // that out.
  telemetry::record_validation_latency(since(start));
  auto& errors = std::get<std::vector<SanitizedError>>(*reply);
  ArgumentValidation r;
  if (!errors.empty()) {
    r.errors = std::move(errors);
    r.reason = "invalid_parameters";
    r.verdict = SchemaVerdict::WouldDeny;
    return r;
  }
  // Hashed on the calling thread and outside the deadline. Arguments that pass the schema but
  // cannot be canonicalized are reported as unavailable, without a telemetry cause.
  auto digest = jcs::args_hash(arguments);
  if (!digest) {
    r.reason = "jcs_failed:" + digest.error();
    r.verdict = SchemaVerdict::ValidationUnavailable;
    return r;
  }
  r.args_hash = std::move(*digest);
  // Canonicalizes and hashes a second time; should that fail, the short hash is not set and the
  // result is still valid.
  if (auto short_digest = jcs::short_args_hash(arguments)) r.args_hash_short = std::move(*short_digest);
  r.reason = "valid";
  r.valid = true;
  r.verdict = SchemaVerdict::Valid;
  return r;
}

ArgumentValidation AdmittedSchema::validate_value(const Value& arguments) const {
  return validate_on(pool::global(), *this, arguments);
}

Result<Value, SchemaError> parse_json_rejecting_duplicates(std::string_view text) {
  zentu::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto v = zentu::json::parse(text, options);
  if (v) return std::move(*v);
  // The error kind hangs on how the parser's message starts, so a change of that wording would
  // turn duplicates into MalformedJson. For a duplicate the message is replaced by a fixed word,
  // while other errors keep the parser's text.
  if (v.error().message.starts_with("duplicate key"))
    return unexpected(SchemaError(SchemaError::Kind::DuplicateObjectKey, "redacted"));
  return unexpected(SchemaError(SchemaError::Kind::MalformedJson, v.error().to_string()));
}

}  // namespace zentu_schema::validate

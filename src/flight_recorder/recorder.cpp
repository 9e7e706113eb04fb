#include "flight_recorder/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "telemetry/log.hpp"
#include "util/thread_name.hpp"
#include "util/unicode.hpp"

namespace zentu::flight_recorder {

namespace {

constexpr const char* kTarget = "zentu_proxy::flight_recorder";

// Texts that are not UTF-8 would be written into the stored JSON as they
// are and make the record unreadable (and its chain unverifiable); they are
// made valid before the event is hashed.
void make_utf8(std::string& s) {
  if (!util::unicode::is_valid_utf8(s)) s = util::unicode::to_valid_utf8(s);
}

void make_utf8(FlightDraft& d) {
  auto fix = [](auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) make_utf8(field);
  };
#define ZENTU_X(type, name) fix(d.name);
  ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
}

HmacKey random_key() {
  HmacKey key{};
  const auto bytes = util::crypto::random_bytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

FlightRecorder::FlightRecorder(bool enabled, std::uint64_t capacity, std::uint64_t max_age_secs, const HmacKey& key)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      max_age_secs_(std::max(max_age_secs, kMinMaxAgeSecs)),
      key_(key),
      hmac_(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size())),
      enabled_(enabled) {}

util::Result<std::shared_ptr<FlightRecorder>, std::string> FlightRecorder::open(const std::string& path, bool enabled,
                                                                                std::uint64_t capacity,
                                                                                std::uint64_t max_age_secs) {
  capacity = std::max<std::uint64_t>(capacity, 1);
  auto loaded = GovernanceDb::open(path, capacity);
  if (!loaded) return util::unexpected(loaded.error());
  std::shared_ptr<FlightRecorder> r(new FlightRecorder(enabled, capacity, max_age_secs, loaded->key));
  for (auto& e : loaded->ring) r->ring_.push_back(std::make_shared<const FlightEvent>(std::move(e)));
  r->last_hash_ = std::move(loaded->last_hash);
  r->next_seq_ = loaded->next_seq;
  r->kill_scope_ = loaded->kill_scope;
  r->store_ = std::move(loaded->db);
  r->start_writer();
  return r;
}

FlightRecorder::~FlightRecorder() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(write_mu_);
    stop_writer_ = true;
  }
  write_cv_.notify_one();
  writer_.join();
}

void FlightRecorder::start_writer() {
  writer_ = std::thread([this] {
    util::set_thread_name("zentu-flight");
    writer_loop();
  });
}

void FlightRecorder::writer_loop() {
  // Every commit ends with a disk sync, so commits are spaced: events that
  // arrive within the interval go into one transaction. A flush or a stop
  // commits at once. At 10 ms apart, the commits of a steady stream of
  // requests took about a tenth of the proxy's CPU; 50 ms keeps that small
  // and an event still reaches the disk within a tenth of a second.
  constexpr auto kCommitInterval = std::chrono::milliseconds(50);
  auto next_commit = std::chrono::steady_clock::now();
  std::unique_lock lock(write_mu_);
  for (;;) {
    if (write_queue_.empty()) {
      // Awake for one more interval after a commit: events that come
      // meanwhile need nobody to wake it, so a steady stream of requests
      // never pays for a wake-up. Only then does it sleep until woken.
      write_cv_.wait_until(lock, std::chrono::steady_clock::now() + kCommitInterval,
                           [this] { return stop_writer_ || !write_queue_.empty(); });
      if (write_queue_.empty() && !stop_writer_) {
        writer_sleeping_ = true;
        write_cv_.wait(lock, [this] { return stop_writer_ || !write_queue_.empty(); });
        writer_sleeping_ = false;
      }
      if (write_queue_.empty()) break;  // stopping, and everything is written
    }
    write_cv_.wait_until(lock, next_commit, [this] { return stop_writer_ || flush_wanted_; });
    std::vector<Held> batch;
    batch.swap(write_queue_);
    flush_wanted_ = false;
    writing_ = true;
    lock.unlock();
    // Nothing may end this thread: a failed batch is reported and the
    // recorder carries on (the events stay in the ring).
    try {
      store_->persist_events(batch, capacity_, max_age_secs_);
    } catch (const std::exception& e) {
      ZLOG_WARN(kTarget, "flight recorder: persist failed", {"error", e.what()});
    } catch (...) {
      ZLOG_WARN(kTarget, "flight recorder: persist failed");
    }
    next_commit = std::chrono::steady_clock::now() + kCommitInterval;
    lock.lock();
    writing_ = false;
    idle_cv_.notify_all();
  }
}

void FlightRecorder::flush() const {
  if (!store_) return;
  std::unique_lock lock(write_mu_);
  if (!write_queue_.empty()) {
    flush_wanted_ = true;
    write_cv_.notify_one();
  }
  idle_cv_.wait(lock, [this] { return write_queue_.empty() && !writing_; });
}

std::shared_ptr<FlightRecorder> FlightRecorder::in_memory(bool enabled, std::uint64_t capacity) {
  return std::shared_ptr<FlightRecorder>(new FlightRecorder(enabled, capacity, kDefaultMaxAgeSecs, random_key()));
}

std::shared_ptr<FlightRecorder> FlightRecorder::for_state_dir(std::string_view state_dir, bool enabled,
                                                              std::uint64_t capacity, std::uint64_t max_age_secs) {
  if (util::unicode::is_blank(state_dir)) return in_memory(enabled, capacity);
  const std::string path = governance_db_path(state_dir);
  auto opened = open(path, enabled, capacity, max_age_secs);
  if (opened) {
    ZLOG_INFO(kTarget, "flight recorder: persistent store open", {"path", path});
    return std::move(*opened);
  }
  ZLOG_ERROR(kTarget, "flight recorder: persistent store failed; using in-memory", {"error", opened.error()});
  return in_memory(enabled, capacity);
}

std::optional<FlightEvent> FlightRecorder::record(FlightDraft draft) {
  if (!enabled_) return std::nullopt;
  make_utf8(draft);
  auto ev = std::make_shared<FlightEvent>(FlightEvent::from_draft(std::move(draft)));
  ev->schema_version = 2;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ev->at = now_rfc3339();
    ev->seq = next_seq_;
    ev->prev_hash = last_hash_;
    ev->hash = ev->compute_hash();
    if (next_seq_ != UINT64_MAX) ++next_seq_;
    last_hash_ = ev->hash;
    ring_.push_front(ev);
    while (ring_.size() > capacity_) ring_.pop_back();
    if (store_) {
      // Queued under the recorder's lock, so the queue keeps sequence order.
      std::lock_guard wlock(write_mu_);
      write_queue_.push_back(ev);
      // Only a sleeping writer needs the wake-up; one gathering a batch
      // takes this event with the others.
      wake = writer_sleeping_ && write_queue_.size() == 1;
    }
  }
  if (wake) write_cv_.notify_one();
  return *ev;
}

std::vector<FlightEvent> FlightRecorder::snapshot(std::size_t limit) const {
  limit = std::max<std::size_t>(limit, 1);
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(limit, ring_.size());
  std::vector<FlightEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*ring_[i]);
  return out;
}

std::string FlightRecorder::export_json() const {
  const std::size_t limit = capacity_ > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(capacity_);
  return events_to_json_pretty(snapshot(limit));
}

void FlightRecorder::set_kill_scope(KillScope scope) {
  {
    std::lock_guard lock(mu_);
    kill_scope_ = scope;
  }
  if (!store_) return;
  // Writes the scope in force when the write starts, so racing setters
  // cannot leave an older scope stored than the one in memory.
  std::lock_guard persist(scope_persist_mu_);
  store_->persist_kill_scope(kill_scope());
}

KillScope FlightRecorder::widen_kill_scope(KillScope add) {
  KillScope before;
  {
    std::lock_guard lock(mu_);
    before = kill_scope_;
    kill_scope_ = static_cast<KillScope::Value>(before | add);
    if (kill_scope_ == before) return before;
  }
  if (store_) {
    std::lock_guard persist(scope_persist_mu_);
    store_->persist_kill_scope(kill_scope());
  }
  return before;
}

util::Result<void, std::string> FlightRecorder::set_kill_scope_checked(KillScope scope) {
  {
    std::lock_guard lock(mu_);
    kill_scope_ = scope;
  }
  if (!store_) return {};
  std::lock_guard persist(scope_persist_mu_);
  auto stored = store_->try_persist_kill_scope(kill_scope());
  if (!stored) ZLOG_WARN(kTarget, "flight recorder: kill scope persist failed", {"error", stored.error()});
  return stored;
}

KillScope FlightRecorder::kill_scope() const {
  std::lock_guard lock(mu_);
  return kill_scope_;
}

util::Result<std::uint64_t, std::string> FlightRecorder::verify() const {
  if (store_) {
    flush();
    return store_->verify();
  }
  std::lock_guard lock(mu_);
  std::uint64_t count = 0;
  const FlightEvent* prev = nullptr;
  for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
    const FlightEvent& e = **it;
    if (prev && e.prev_hash != prev->hash)
      return util::unexpected("event " + std::to_string(e.seq) + ": prev_hash mismatch");
    if (e.compute_hash() != e.hash) return util::unexpected("event " + std::to_string(e.seq) + ": hash mismatch");
    ++count;
    prev = &e;
  }
  return count;
}

std::string FlightRecorder::prompt_fingerprint(std::string_view text) const {
  const auto mac = hmac_.mac(text);
  return util::crypto::hex_lower(mac.data(), 8);
}

}  // namespace zentu::flight_recorder

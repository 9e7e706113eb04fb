#pragma once
// A bounded multi-producer queue whose send never waits: a full queue, or
// one whose receiving end is gone, refuses the item. The receiving end sees
// when every sending end has been dropped.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zentu::util {

template <typename T>
class QueueReceiver;

namespace detail {
template <typename T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->senders;
  }

  TrySend try_send(T item) {
    if (!s_) return TrySend::Closed;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver) return TrySend::Closed;
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.push_back(std::move(item));
    return TrySend::Sent;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver = false;
    s_->items.clear();
  }

  // The oldest item, if any.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // True when every sending end has been dropped (items may remain).
  bool senders_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->capacity = capacity;
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace zentu::util

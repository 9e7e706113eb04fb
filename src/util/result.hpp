/*
 * Carries either a value or an error as a return value, without exceptions for expected failures.
 * A function returns a plain value for success or unexpected(e) for failure, and both convert
 * implicitly to Result; the caller tests it before reading either side. The void form stores a
 * flag beside the error instead of a variant.
 */
#pragma once
// A small value-or-error type: operations return a result or a typed error.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zentu::util {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  // Alternatives are chosen by index, not type, so T and E may be the same type, as in
  // Result<std::string, std::string>.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  // Refers into this Result, so the reference must not outlive it.
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const E& error() const {
    assert(!ok_);
    return err_;
  }

 private:
  // Exists on success too, so E must be default-constructible.
  E err_{};
  bool ok_ = true;
};

}  // namespace zentu::util

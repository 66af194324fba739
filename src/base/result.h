// Result<T>: a value or an Error, checked before use.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kestrov::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT
  // REQUIRES: err is not nil.
  Result(Error err) : error_(std::move(err)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

namespace internal {
inline bool IsOk(const Error& e) { return !e; }
template <typename T>
bool IsOk(const Result<T>& r) {
  return r.ok();
}
inline Error ErrorOf(Error&& e) { return std::move(e); }
inline Error ErrorOf(const Error& e) { return e; }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}
inline void ValueOf(Error&&) {}
inline void ValueOf(const Error&) {}
template <typename T>
T ValueOf(Result<T>&& r) {
  return std::move(r).value();
}
template <typename T>
T ValueOf(const Result<T>& r) {
  return r.value();
}
}  // namespace internal

}  // namespace kestrov::base

// TRY(expr): evaluates expr (an Error or a Result<T>); on failure returns the
// error from the enclosing function, otherwise yields the value (or nothing).
#define TRY(expr)                                                        \
  __extension__({                                                        \
    auto&& kestrov_try_ = (expr);                                        \
    if (!::kestrov::base::internal::IsOk(kestrov_try_))                  \
      return ::kestrov::base::internal::ErrorOf(std::forward<decltype(kestrov_try_)>(kestrov_try_)); \
    ::kestrov::base::internal::ValueOf(std::forward<decltype(kestrov_try_)>(kestrov_try_)); \
  })

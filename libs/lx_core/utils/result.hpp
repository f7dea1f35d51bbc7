/*
 * Carries either a success value or an error out of a function, so failures travel by return
 * value. Err marks a value as the error side, which keeps the two constructors of Result apart
 * even when T and E are the same type. Callers test has_value() before reading a side; the macros
 * at the end do that test and hand the error on to the enclosing function.
 */
#pragma once
// Failures returned as values: Result<T, E> holds either a T or an E.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace lx_core {

template <class E>
struct Err {
  E error;
};

// Decays the argument, so an lvalue is copied and a literal such as err("x") is carried as const
// char*; Result then builds its own E from it.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Result itself is excluded: otherwise this forwarding constructor would be a better match than
  // the copy constructor for a non-const Result.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Precondition for all the accessors: the side read is the one held. The assert checks this only
  // in builds without NDEBUG. The && overloads move the content out but leave the index, so
  // has_value() answers the same afterwards.
  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Apply f to the value; errors pass through unchanged.
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (has_value()) return std::forward<F>(f)(std::move(*this).value());
    return Err<E>{std::move(*this).error()};
  }
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (has_value()) return std::move(*this).value();
    return Err<std::invoke_result_t<F, E&&>>{std::forward<F>(f)(std::move(*this).error())};
  }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, E> v_;
};

// Success has no value to store, so ok_ alone tells the state. e_ exists in both states, which
// requires E to be default constructible.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(Unit) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : e_(std::move(e.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }
  E& error() & { assert(!ok_); return e_; }
  const E& error() const& { assert(!ok_); return e_; }
  E&& error() && { assert(!ok_); return std::move(e_); }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace lx_core

// Two levels are needed: the outer macro expands __LINE__ first, and the inner one pastes the
// resulting number.
#define LX_CONCAT_INNER(a, b) a##b
#define LX_CONCAT(a, b) LX_CONCAT_INNER(a, b)

// Return the error of `expr` from the enclosing function, which must return a
// Result whose error type is constructible from it.
#define LX_TRY_VOID(expr)                                      \
  do {                                                         \
    auto&& lx_try_r_ = (expr);                                 \
    if (!lx_try_r_) return ::lx_core::err(std::move(lx_try_r_).error()); \
  } while (0)

// Declare `decl` (for example `auto x`) from the value of `expr`, or return its error.
#define LX_TRY(decl, expr) LX_TRY_IMPL(decl, expr, LX_CONCAT(lx_try_tmp_, __LINE__))
// Expands to several statements and declares into the surrounding scope, so it cannot be the
// unbraced body of an if.
#define LX_TRY_IMPL(decl, expr, tmp)                                  \
  auto tmp = (expr);                                                  \
  if (!tmp) return ::lx_core::err(std::move(tmp).error());            \
  decl = std::move(tmp).value()

// Same inside a coroutine.
#define LX_CO_TRY(decl, expr) LX_CO_TRY_IMPL(decl, expr, LX_CONCAT(lx_try_tmp_, __LINE__))
#define LX_CO_TRY_IMPL(decl, expr, tmp)                                  \
  auto tmp = (expr);                                                     \
  if (!tmp) co_return ::lx_core::err(std::move(tmp).error());            \
  decl = std::move(tmp).value()

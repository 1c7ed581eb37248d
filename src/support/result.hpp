#pragma once
// One result type: a value or an error, with the part of std::expected's interface that the code
// uses (has_value, operator bool, value, error, operator*, operator->, value_or, ==), so that it can
// become an alias of std::expected once the code is on C++23.
//
//   support::Result<Settings> load();             // error: a text
//   return settings;                              // a value
//   return support::fail("file is not UTF-8");    // an error
//   support::Result<void, http::Error> send();    // success or an error; `return {};` succeeds
//
// A default-constructed Result<T, E> holds a value-initialised T (as std::expected does) and
// exists only when T is default-constructible; spawned tasks need that for their result type.
// A default-constructed Result<void, E> is a success.

#include <concepts>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumivane::support {

// An error on its way into a Result (std::unexpected's role). Built by fail().
template <class E>
class Failure {
 public:
  explicit Failure(E error) : error_(std::move(error)) {}

  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// fail("text") gives a Failure<std::string>; any other argument keeps its own (decayed) type.
template <class E>
auto fail(E&& error) {
  using D = std::decay_t<E>;
  if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return Failure<std::string>(std::string(error));
  } else {
    return Failure<D>(std::forward<E>(error));
  }
}

// Thrown by value() on a Result that holds an error.
class BadResultAccess : public std::logic_error {
 public:
  BadResultAccess() : std::logic_error("value() called on a Result that holds an error") {}
};

namespace detail {
template <class T>
struct is_failure : std::false_type {};
template <class E>
struct is_failure<Failure<E>> : std::true_type {};
}  // namespace detail

template <class T, class E = std::string>
class Result {
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>, "Result holds values, not references");

 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

  // A value: anything T can be built from (a T, or "text" for a Result<std::string>).
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !detail::is_failure<std::remove_cvref_t<U>>::value &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  // An error, from fail(...) or Failure<G>{...} with G convertible to E.
  template <class G>
  requires std::is_constructible_v<E, const G&> Result(const Failure<G>& f) : v_(std::in_place_index<1>, f.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G> Result(Failure<G>&& f) : v_(std::in_place_index<1>, std::move(f).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; BadResultAccess when there is an error.
  T& value() & { return has_value() ? *std::get_if<0>(&v_) : throw BadResultAccess(); }
  const T& value() const& { return has_value() ? *std::get_if<0>(&v_) : throw BadResultAccess(); }
  T&& value() && { return std::move(value()); }

  // Unchecked access (precondition: has_value()); std::bad_variant_access when violated.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // Precondition: !has_value(); std::bad_variant_access when violated.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }

  // Equal when both hold equal values or both hold equal errors.
  friend bool operator==(const Result& a, const Result& b) requires requires(const T& t, const E& e) {
    { t == t } -> std::convertible_to<bool>;
    { e == e } -> std::convertible_to<bool>;
  }
  { return a.v_ == b.v_; }
  template <class G>
  friend bool operator==(const Result& a, const Failure<G>& f) {
    return !a.has_value() && a.error() == f.error();
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <class E>
class Result<void, E> {
  static_assert(!std::is_reference_v<E>, "Result holds values, not references");

 public:
  using value_type = void;
  using error_type = E;

  Result() noexcept : v_(std::in_place_index<0>) {}

  template <class G>
  requires std::is_constructible_v<E, const G&> Result(const Failure<G>& f) : v_(std::in_place_index<1>, f.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G> Result(Failure<G>&& f) : v_(std::in_place_index<1>, std::move(f).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Nothing when successful; BadResultAccess when there is an error.
  void value() const {
    if (!has_value()) throw BadResultAccess();
  }
  void operator*() const noexcept {}

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  friend bool operator==(const Result& a, const Result& b) requires requires(const E& e) {
    { e == e } -> std::convertible_to<bool>;
  }
  { return a.v_ == b.v_; }
  template <class G>
  friend bool operator==(const Result& a, const Failure<G>& f) {
    return !a.has_value() && a.error() == f.error();
  }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace lumivane::support

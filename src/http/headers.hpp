#pragma once
// An ordered list of HTTP header fields with case-insensitive name lookup.
//
// Requests and responses keep header fields in the order they were added or received, and
// a name may occur more than once (Set-Cookie, Link). Names compare without regard to the
// case of ASCII letters; values are kept byte for byte.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::http {

// True when `a` and `b` are equal with ASCII letters compared without regard to case.
bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Replaces every field named `name` with one field holding `value` (in the place of the
  // first one, or at the end when there was none).
  void set(std::string name, std::string value);
  // Appends a field, keeping any earlier fields of the same name.
  void add(std::string name, std::string value);
  // Removes every field named `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  // The value of the first field named `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  void clear() noexcept { fields_.clear(); }
  // Room for `n` fields without a further allocation.
  void reserve(std::size_t n) { fields_.reserve(n); }

  // `base` with every field of `overrides` laid over it: a name present in `overrides`
  // replaces all fields of that name in `base`; the overriding fields come last.
  static Headers merged(const Headers& base, const Headers& overrides);

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace lumivane::http

#pragma once
// Reading members of free-form JSON values (provider payloads, client request bodies) without
// copying and without throwing: every accessor gives nothing for a missing member or a value
// of another type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivane::adapters::json_access {

// Member `key` of `v` when `v` is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
inline const nlohmann::json* member(const nlohmann::json* v, const char* key) {
  return v == nullptr ? nullptr : member(*v, key);
}

inline const std::string* string_of(const nlohmann::json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

inline const std::string* non_empty_string(const nlohmann::json* v) {
  const std::string* s = string_of(v);
  return s != nullptr && !s->empty() ? s : nullptr;
}

inline std::optional<std::uint64_t> unsigned_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

inline std::optional<double> number_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// `s` without leading and trailing ASCII white space.
inline std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace lumivane::adapters::json_access

#include "json/access.hpp"

#include <nlohmann/json.hpp>

#include "json/source.hpp"

namespace lumivane::json {

const nlohmann::json* member(const nlohmann::json& v, std::string_view key) noexcept {
  if (!v.is_object()) return nullptr;
  const auto& obj = v.get_ref<const nlohmann::json::object_t&>();
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

const nlohmann::json* member(const nlohmann::json* v, std::string_view key) noexcept {
  return v == nullptr ? nullptr : member(*v, key);
}

const nlohmann::json* object_of(const nlohmann::json* v) noexcept {
  return v != nullptr && v->is_object() ? v : nullptr;
}

const nlohmann::json* array_of(const nlohmann::json* v) noexcept { return v != nullptr && v->is_array() ? v : nullptr; }

std::span<const nlohmann::json> elements_of(const nlohmann::json* v) noexcept {
  if (v == nullptr || !v->is_array()) return {};
  return v->get_ref<const nlohmann::json::array_t&>();
}

const std::string* string_of(const nlohmann::json* v) noexcept {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const std::string* non_empty_string(const nlohmann::json* v) noexcept {
  const std::string* s = string_of(v);
  return s != nullptr && !s->empty() ? s : nullptr;
}

const std::string* string_member(const nlohmann::json& v, std::string_view key) noexcept {
  return string_of(member(v, key));
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json* v) noexcept {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return *v->get_ptr<const nlohmann::json::number_unsigned_t*>();
  if (v->is_number_integer()) {
    const auto i = *v->get_ptr<const nlohmann::json::number_integer_t*>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> number_of(const nlohmann::json* v) noexcept {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) return *v->get_ptr<const nlohmann::json::number_float_t*>();
  if (v->is_number_unsigned()) return static_cast<double>(*v->get_ptr<const nlohmann::json::number_unsigned_t*>());
  return static_cast<double>(*v->get_ptr<const nlohmann::json::number_integer_t*>());
}

std::optional<bool> bool_of(const nlohmann::json* v) noexcept {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return *v->get_ptr<const nlohmann::json::boolean_t*>();
}

namespace {

// True when no array or object in the text is nested deeper than `limit` (brackets inside
// strings do not count; the text need not be well-formed).
bool nesting_within(std::string_view s, int limit) noexcept {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json parse_payload(std::string_view text) {
  if (!nesting_within(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace lumivane::json

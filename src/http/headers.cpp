/*
 * Stores header fields in one vector and finds them by linear search, with iequals deciding each
 * name match, so Content-Type and content-type are one name. Views handed out by get and get_all
 * point into the stored strings and hold only until the list changes. contains goes through get,
 * and merged relies on contains to drop overridden fields.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace lumivane::http {

bool iequals(std::string_view a, std::string_view b) noexcept { return support::iequals_ascii(a, b); }

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // Compares with first->first because name has been moved from by now. The kept field lies before
  // the range, so remove_if does not shift the string it compares with.
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return iequals(f.first, first->first); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::size_t Headers::erase(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  auto n = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return n;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

Headers Headers::merged(const Headers& base, const Headers& overrides) {
  Headers out;
  out.fields_.reserve(base.fields_.size() + overrides.fields_.size());
  // Base fields whose name is overridden are left out: base A, B with override b gives A, b.
  for (const auto& f : base.fields_)
    if (!overrides.contains(f.first)) out.fields_.push_back(f);
  for (const auto& f : overrides.fields_) out.fields_.push_back(f);
  return out;
}

}  // namespace lumivane::http

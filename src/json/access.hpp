#pragma once
// Reading members of free-form JSON values (provider payloads, client request bodies) without
// copying and without throwing: every accessor gives nothing for a missing member, a value of
// another type, or a null pointer, so lookups chain:
//
//   const std::string* text = json::string_of(json::member(json::member(doc, "error"), "message"));
//   for (const nlohmann::json& row : json::elements_of(json::member(body, "models"))) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumivane::json {

// Member `key` of `v` when `v` is an object that has it.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) noexcept;
const nlohmann::json* member(const nlohmann::json* v, std::string_view key) noexcept;

// `v` itself when it is an object (or an array), else null.
const nlohmann::json* object_of(const nlohmann::json* v) noexcept;
const nlohmann::json* array_of(const nlohmann::json* v) noexcept;
// The elements of an array value; empty for anything else.
std::span<const nlohmann::json> elements_of(const nlohmann::json* v) noexcept;

// The text of a string value.
const std::string* string_of(const nlohmann::json* v) noexcept;
// The same, but an empty text counts as nothing.
const std::string* non_empty_string(const nlohmann::json* v) noexcept;
// Member `key` of `v` as a text: string_of(member(v, key)).
const std::string* string_member(const nlohmann::json& v, std::string_view key) noexcept;

// An integer that is not negative (a parsed 12 or a built json(12); not 12.0, not -1).
std::optional<std::uint64_t> unsigned_of(const nlohmann::json* v) noexcept;
// Any number, integer or not, as a double.
std::optional<double> number_of(const nlohmann::json* v) noexcept;
std::optional<bool> bool_of(const nlohmann::json* v) noexcept;

// A payload from outside (a provider's stream line) parsed as a free-form value, or a
// discarded value when it is not JSON or nests arrays and objects deeper than max_depth
// (json/source.hpp): copying, comparing and writing a value recurse once per level, so an
// unbounded nesting would exhaust the stack. Never throws.
nlohmann::json parse_payload(std::string_view text);

}  // namespace lumivane::json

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
// Any number, integer or not (one held with its text included), as a double.
std::optional<double> number_of(const nlohmann::json* v) noexcept;
std::optional<bool> bool_of(const nlohmann::json* v) noexcept;

// How a parse holds numbers.
enum class Numbers {
  Values,  // as numbers
  // A number the writer would not write back as it came (12345678901234567890123, -0, 1e2,
  // 0.50) is held with its text (number_text_of), so a value read to be written again keeps
  // every number as its sender wrote it. Such a value is not is_number(): read numbers with
  // number_of, which knows both forms.
  Text,
};

// The one parse of JSON text from outside (a provider's answer or stream line, a client's
// embedded JSON string, an update record) into a free-form value: a discarded value when the
// text is not JSON or nests arrays and objects deeper than max_depth (json/source.hpp).
// Copying, comparing and writing a value recurse once per level, so every free-form value
// must come from here or from the typed reader, which has the same limit. Never throws; one
// pass over the text. (A build check refuses nlohmann's own parse outside this layer.)
nlohmann::json parse_payload(std::string_view text, Numbers numbers = Numbers::Values);
// The same into a value that keeps the members' order.
nlohmann::ordered_json parse_ordered_payload(std::string_view text);

// `value` as a number, or held with `text` when the writer would write `value` differently.
nlohmann::json number_keeping_text(double value, std::string_view text);
// The text of a number held with its text; nothing for any other value.
std::optional<std::string_view> number_text_of(const nlohmann::json* v) noexcept;
// The binary subtype that marks a number held with its text (JSON text never gives a binary
// value, so no input can forge one).
inline constexpr std::uint8_t number_text_subtype = 0x4e;

}  // namespace lumivane::json

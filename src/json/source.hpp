#pragma once
// Pull-style JSON sources for the typed reader (json/reader.hpp).
//
// A record reader asks a Source for the value it expects next ("a u16 here", "a struct
// there"); the Source answers or throws a ReadError. Two sources exist:
//  - text: a JSON text parsed as it is read, so the first problem in document order is the
//    one reported, with its line and column, and repeated object keys are visible;
//  - value: an already parsed nlohmann::json (command arguments), where a repeated key
//    already holds its last value and no position exists.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumivane::json {

enum class Category {
  Syntax,  // not well-formed JSON (or text after the value)
  Eof,     // the text ended before the value was complete
  Data,    // well-formed JSON that does not fit the record
};

struct ReadError : std::exception {
  std::string message;
  Category category = Category::Data;
  std::size_t line = 0;  // 0: no position known
  std::size_t column = 0;
  std::string path;  // e.g. custom_providers[0].url; empty at the top level

  ReadError() = default;
  ReadError(std::string msg, Category cat) : message(std::move(msg)), category(cat) {}

  bool has_position() const { return line != 0; }
  // "message at line L column C" (or the bare message when there is no position).
  std::string positioned() const;
  // "path: message at line L column C", the path and its ": " left out at the top level.
  std::string detail() const;
  const char* what() const noexcept override { return message.c_str(); }
};

struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a value that is not what a reader expected is described in messages:
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "null",
// "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

class Source {
 public:
  enum class Form { Object, Array };

  virtual ~Source() = default;

  virtual bool read_bool(std::string_view expected) = 0;
  virtual Number read_number(std::string_view expected) = 0;
  virtual std::string read_string(std::string_view expected) = 0;
  // Consumes a null and returns true; any other value is left in place.
  virtual bool take_null() = 0;
  // A record: object or array form (object form only when `arrays` is false); anything else
  // fails "invalid type: ..., expected {expected}".
  virtual Form begin_struct(std::string_view expected, bool arrays = true) = 0;
  virtual void begin_map(std::string_view expected) = 0;
  virtual void begin_seq(std::string_view expected) = 0;
  // A unit-only enumeration: "variant" or {"variant": null}. Returns the variant text;
  // `finish_enum` must be called after the caller accepted the variant.
  virtual std::string begin_enum(std::string_view expected) = 0;
  virtual void finish_enum() = 0;

  // Inside an object: the next member name, or nullopt at the end (the end itself is
  // consumed by end_object). `begin_value` must precede reading the member's value.
  virtual std::optional<std::string> next_key() = 0;
  virtual void begin_value() = 0;
  virtual void end_object() = 0;
  // Inside an array: whether another element follows.
  virtual bool next_element() = 0;
  // Ends an array whose reader wants no further elements; fails when some remain.
  virtual void end_array() = 0;
  virtual void skip_value() = 0;
  // Any JSON value, as a free-form value.
  virtual nlohmann::json read_any() = 0;
  // The same for a value that will be written again: a number the writer would write
  // differently is held with its text (json/access.hpp, Numbers::Text). A source that is not
  // text has no number texts and gives read_any().
  virtual nlohmann::json read_any_keeping_number_text();
  // After the top-level value: only whitespace may follow.
  virtual void finish() = 0;

  virtual bool rejects_duplicate_keys() const = 0;
  // Gives an error raised inside a container without a position the position the text
  // reader reports for it (after trying to close the container).
  virtual void settle(ReadError& e, Form form) = 0;

  // A data error about the value just read (positioned right after it).
  [[noreturn]] void fail_here(std::string message);
  // A data error about the enclosing container (positioned when the container settles).
  [[noreturn]] void fail_container(std::string message);
  [[noreturn]] void fail_invalid_type(const std::string& found, std::string_view expected);
  [[noreturn]] void fail_invalid_value(const std::string& found, std::string_view expected);

  void push_key(std::string_view key) { path_.push_back({std::string(key), false}); }
  void push_index(std::size_t index) { path_.push_back({std::to_string(index), true}); }
  void pop() { path_.pop_back(); }
  std::string path() const;

 protected:
  ReadError make_error(std::string message, Category cat) const;
  virtual void set_position_here(ReadError& e) const = 0;

 private:
  struct Segment {
    std::string text;
    bool index;
  };
  std::vector<Segment> path_;
};

// Nesting deeper than this many containers fails with "recursion limit exceeded".
inline constexpr int max_depth = 128;

std::unique_ptr<Source> make_text_source(std::string_view text);
std::unique_ptr<Source> make_value_source(const nlohmann::json& value);

}  // namespace lumivane::json

#pragma once
// JSON writer: compact or indented (two spaces, "key": value, empty containers as {} and []),
// no trailing newline. Records write their fields in declaration order through it; free-form
// values (nlohmann::json) are written with their object keys in ascending byte order, a number
// held with its text (json/access.hpp) as that text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumivane::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Object member name; the next call writes its value.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // shortest 32-bit form
  void f64(double v);  // shortest 64-bit form
  void string(std::string_view v);
  void value(const nlohmann::json& v);
  // A JSON text that is already well-formed, inserted as one value.
  void raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Level {
    bool has_members = false;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `v` as a JSON string literal. Control characters are escaped, non-ASCII text is
// kept as UTF-8; bytes that are not well-formed UTF-8 are replaced as support::utf8_lossy
// replaces them (one U+FFFD per maximal ill-formed subpart), so the output is always valid.
void append_escaped(std::string& out, std::string_view v);

// Free-form value to compact text.
std::string dump(const nlohmann::json& v);

}  // namespace lumivane::json

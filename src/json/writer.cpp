/*
 * Builds JSON text by appending to one string, working out commas and indentation from a stack
 * with one entry per open container. Scalars and opening brackets first pass through before_value,
 * which writes the separator; key does this for object members and sets a flag so that the value
 * after it adds none. value walks a parsed tree and issues these same calls, while strings and
 * keys share append_escaped. Callers must pair each begin with its end and write a key before each
 * object member.
 */
#include "json/writer.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "json/access.hpp"
#include "json/number_format.hpp"
#include "json/plain_bytes.hpp"
#include "support/utf8.hpp"

namespace lumivane::json {

// Two spaces per open container. The end methods pop their level before calling this, which lines
// the closing bracket up with the line that opened it.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// After a key the separator is already written, and at the top level none is needed. What remains
// is an array element, which takes a comma unless it is the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  if (pretty_) newline_indent();
}

// Needs an open object, because stack_.back() is read unchecked.
void Writer::key(std::string_view name) {
  Level& level = stack_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  if (pretty_) newline_indent();
  append_escaped(out_, name);
  if (pretty_)
    out_ += ": ";
  else
    out_.push_back(':');
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void Writer::end_object() {
  // Read before the pop discards it; an empty object stays `{}` in pretty mode too.
  bool had = stack_.back().has_members;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

void Writer::end_array() {
  bool had = stack_.back().has_members;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}

// The text goes in verbatim, neither checked nor reindented, so it must be one complete JSON
// value. It counts as a value for the commas.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(v.get<bool>());
      break;
    case T::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case T::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case T::number_float:
      f64(v.get<double>());
      break;
    case T::string:
      string(v.get_ref<const std::string&>());
      break;
    case T::binary:
      // A number held with its text is stored as a binary value, and its text is already JSON, so
      // it is written raw. Other binary values have no JSON form and become null.
      if (const auto text = number_text_of(&v)) {
        raw(*text);
      } else {
        null();
      }
      break;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      // nlohmann::json keeps members in a std::map: ascending byte order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
  }
}

namespace {

// Where the first byte of `v` lies that does not go into a JSON string as it is (v.size()
// when there is none).
std::size_t first_special(std::string_view v) noexcept {
  std::size_t i = detail::skip_plain(v, 0);
  for (; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    // Bytes from 0x80 up stop the scan not because they need escaping but because their UTF-8 has
    // to be checked.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
  }
  return i;
}

}  // namespace

void append_escaped(std::string& out, std::string_view v) {
  // Most strings (keys, identifiers, plain text) need no escape: quoted in one step.
  std::size_t i = first_special(v);
  if (i == v.size()) {
    const std::size_t at = out.size();
    // Grows once for the content and both quotes, then fills in place.
    out.resize(at + v.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(p + 1, v.data(), v.size());
    p[v.size() + 1] = '"';
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Everything before `run` is already in `out`, and the bytes from `run` to `i` are still to be
  // copied. For `a"b`, the quote flushes a, its escape is written, and run becomes 2, so the final
  // flush adds b.
  std::size_t run = 0;  // start of the pending run of bytes copied verbatim
  auto flush = [&](std::size_t end) { out.append(v.data() + run, end - run); };
  while (i < v.size()) {
    i = detail::skip_plain(v, i);  // plain bytes eight at a time; the last few one by one
    if (i == v.size()) break;
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // The rule of support::utf8_lossy: one U+FFFD per maximal ill-formed subpart.
      const support::Utf8Unit u = support::utf8_next(v.substr(i));
      // A valid sequence just stays in the pending run; only an ill-formed one breaks it.
      if (!u.valid) {
        flush(i);
        out += support::kReplacementChar;
        run = i + u.size;
      }
      i += u.size;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush(i);
  out.push_back('"');
}

std::string dump(const nlohmann::json& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace lumivane::json

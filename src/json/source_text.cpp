// Text source: a JSON parser that is driven by the record reader, one expected value at a
// time. Positions count lines from 1 and bytes within the line; an error "at" a character
// not yet consumed points at it, an error about consumed text points at its last byte.
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/access.hpp"
#include "json/source.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, with letters of either case giving 10 to 15, or -1 for any other byte, which
// parse_hex4 turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These messages name what was still open when the text ran out. kEofValue also serves after a
// comma inside an object or array, where a further key or element was due.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";

// One cursor, i_, moves forward over s_ and never goes back, so a byte that was consumed cannot be
// read again. The text is viewed and not copied: it must outlive the source. depth_ and first_
// change together, in enter and leave.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  // The first letter alone decides which word must follow; once it matches, a misspelt rest is a
  // syntax error and no longer a type mismatch.
  bool read_bool(std::string_view expected) override {
    char c = peek_value_start();
    if (c == 't') {
      ++i_;
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      ++i_;
      parse_ident("alse");
      return false;
    }
    fail_peeked_type(expected);
  }

  Number read_number(std::string_view expected) override {
    char c = peek_value_start();
    if (c == '-' || is_digit(c)) return parse_number();
    fail_peeked_type(expected);
  }

  std::string read_string(std::string_view expected) override {
    char c = peek_value_start();
    if (c != '"') fail_peeked_type(expected);
    ++i_;
    std::string out;
    parse_string(out);
    return out;
  }

  // Returns false at the end of the text too, so that the caller's next read reports the end. An
  // `n` commits to null: `nul` throws instead of returning false.
  bool take_null() override {
    auto c = peek_ws();
    if (!c || *c != 'n') return false;
    ++i_;
    parse_ident("ull");
    return true;
  }

  Form begin_struct(std::string_view expected, bool arrays) override {
    char c = peek_value_start();
    if (c == '{') {
      enter();
      return Form::Object;
    }
    if (arrays && c == '[') {
      enter();
      return Form::Array;
    }
    fail_peeked_type(expected);
  }

  void begin_map(std::string_view expected) override {
    if (peek_value_start() != '{') fail_peeked_type(expected);
    enter();
  }

  void begin_seq(std::string_view expected) override {
    if (peek_value_start() != '[') fail_peeked_type(expected);
    enter();
  }

  // Accepts "variant" or {"variant": null}. In the object form the cursor is left after the null,
  // with the closing brace still unread, so finish_enum has to consume it before anything else is
  // read.
  std::string begin_enum(std::string_view expected) override {
    char c = peek_value_start();
    std::string variant;
    if (c == '"') {
      ++i_;
      parse_string(variant);
      enum_object_ = false;
      return variant;
    }
    if (c != '{') fail_peeked_type(expected);
    // The object is entered without next_key, because exactly one member is allowed. The first_
    // flag pushed here is not consulted; leave, called from finish_enum, removes it.
    enter();
    auto k = peek_ws();
    if (!k) throw peek_error(kEofValue, Category::Eof);
    if (*k != '"') throw peek_error("expected value", Category::Syntax);
    ++i_;
    parse_string(variant);
    begin_value();
    // A false result means either the end of the text or some other value. The end is ruled out
    // first because fail_peeked_type reads the byte at the cursor without a bounds check.
    if (!take_null()) {
      if (!peek_ws()) throw peek_error(kEofValue, Category::Eof);
      fail_peeked_type("unit");
    }
    // A single flag is enough: the variant's value is null, so no second enumeration can begin
    // inside the object before finish_enum runs.
    enum_object_ = true;
    return variant;
  }

  void finish_enum() override {
    if (!enum_object_) return;
    auto c = peek_ws();
    if (!c) throw error(kEofObject, Category::Eof);
    // A second member is refused here, as its comma is not a brace. error() counts consumed bytes
    // only, so the position reported is that of the byte just before the offending one.
    if (*c != '}') throw error("expected value", Category::Syntax);
    ++i_;
    leave();
  }

  // first_.back() separates the first member, which stands alone, from later ones, which need a
  // comma in front. The key is returned decoded, with the cursor before the colon. Earlier keys
  // are not remembered, so comparing them is left to the caller.
  std::optional<std::string> next_key() override {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofObject, Category::Eof);
    // Tested before the comma rules so that `{}` and the end after a last member take the same
    // path. The brace stays in place for end_object.
    if (*c == '}') return std::nullopt;
    if (first_.back()) {
      first_.back() = false;
      if (*c != '"') throw peek_error("key must be a string", Category::Syntax);
    } else if (*c == ',') {
      ++i_;
      auto d = peek_ws();
      if (!d) throw peek_error(kEofValue, Category::Eof);
      if (*d == '}') throw peek_error("trailing comma", Category::Syntax);
      if (*d != '"') throw peek_error("key must be a string", Category::Syntax);
    } else {
      throw peek_error("expected `,` or `}`", Category::Syntax);
    }
    ++i_;
    std::string key;
    parse_string(key);
    return key;
  }

  // Consumes the colon only; whitespace in front of the value is skipped by whichever read comes
  // next.
  void begin_value() override {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofObject, Category::Eof);
    if (*c != ':') throw peek_error("expected `:`", Category::Syntax);
    ++i_;
  }

  // Must be called with the object as the innermost open container, since leave drops the last
  // entry. On failure neither the cursor position after the whitespace nor the nesting changes.
  void end_object() override {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofObject, Category::Eof);
    if (*c == '}') {
      ++i_;
      leave();
      return;
    }
    if (*c == ',') throw peek_error("trailing comma", Category::Syntax);
    throw peek_error("trailing characters", Category::Syntax);
  }

  // True means that the cursor stands before an element, which must be read or skipped before the
  // next call. For `[1,2]` the first call clears the flag, the second consumes the comma, and the
  // third sees `]` and returns false, leaving it for end_array.
  bool next_element() override {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofList, Category::Eof);
    if (*c == ']') return false;
    if (first_.back()) {
      first_.back() = false;
      return true;
    }
    if (*c != ',') throw peek_error("expected `,` or `]`", Category::Syntax);
    ++i_;
    auto d = peek_ws();
    if (!d) throw peek_error(kEofValue, Category::Eof);
    if (*d == ']') throw peek_error("trailing comma", Category::Syntax);
    return true;
  }

  void end_array() override {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofList, Category::Eof);
    if (*c == ']') {
      ++i_;
      leave();
      return;
    }
    // The comma is stepped over to tell `[1,]` from `[1,2]`: the former is a trailing comma, the
    // latter has elements the reader did not want. Both errors point at the first non-blank byte
    // after the comma.
    if (*c == ',') {
      ++i_;
      auto d = peek_ws();
      if (d && *d == ']') throw peek_error("trailing comma", Category::Syntax);
    }
    throw peek_error("trailing characters", Category::Syntax);
  }

  // Skipping still parses in full, so a bad escape or an out-of-range number inside an ignored
  // member fails the read. The recursion is bounded by the depth check in enter.
  void skip_value() override {
    char c = peek_value_start();
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        return;
      case 't':
        ++i_;
        parse_ident("rue");
        return;
      case 'f':
        ++i_;
        parse_ident("alse");
        return;
      case '"': {
        ++i_;
        std::string ignored;
        parse_string(ignored);
        return;
      }
      case '[':
        enter();
        while (next_element()) skip_value();
        end_array();
        return;
      case '{':
        enter();
        while (next_key()) {
          begin_value();
          skip_value();
        }
        end_object();
        return;
      default:
        if (c == '-' || is_digit(c)) {
          parse_number();
          return;
        }
        throw peek_error("expected value", Category::Syntax);
    }
  }

  nlohmann::json read_any() override { return any(false); }
  nlohmann::json read_any_keeping_number_text() override { return any(true); }

  // Builds the value recursively, with enter limiting the depth. Repeated keys are not refused
  // here: assignment through obj[*key] keeps the last one, so `{"a":1,"a":2}` gives 2 for a.
  nlohmann::json any(bool keep_number_text) {
    char c = peek_value_start();
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        return nullptr;
      case 't':
        ++i_;
        parse_ident("rue");
        return true;
      case 'f':
        ++i_;
        parse_ident("alse");
        return false;
      case '"': {
        ++i_;
        std::string s;
        parse_string(s);
        return s;
      }
      case '[': {
        enter();
        nlohmann::json arr = nlohmann::json::array();
        while (next_element()) arr.push_back(any(keep_number_text));
        end_array();
        return arr;
      }
      case '{': {
        enter();
        nlohmann::json obj = nlohmann::json::object();
        while (auto key = next_key()) {
          begin_value();
          obj[*key] = any(keep_number_text);
        }
        end_object();
        return obj;
      }
      default:
        if (c == '-' || is_digit(c)) {
          // The start is kept because parse_number moves the cursor past the number; the slice
          // from start to i_ is then its exact text. Only F64 results need it, as 64-bit integers
          // print back digit for digit. `-0` and integers too large for 64 bits arrive as F64 as
          // well.
          const std::size_t start = i_;
          Number n = parse_number();
          if (n.kind == Number::U64) return n.u;
          if (n.kind == Number::I64) return n.i;
          if (keep_number_text) return number_keeping_text(n.f, s_.substr(start, i_ - start));
          return n.f;
        }
        throw peek_error("expected value", Category::Syntax);
    }
  }

  void finish() override {
    if (peek_ws()) throw peek_error("trailing characters", Category::Syntax);
  }

  bool rejects_duplicate_keys() const override { return true; }

  // Closing the container first puts the position after its closing bracket: for `{"a":1}` with
  // the cursor after the 1, it becomes column 7. If closing fails, that second error is dropped,
  // and the original one gets the place where the cursor stopped.
  void settle(ReadError& e, Form form) override {
    if (e.has_position()) return;
    try {
      if (form == Form::Object)
        end_object();
      else
        end_array();
    } catch (const ReadError&) {
    }
    set_position_here(e);
  }

 protected:
  void set_position_here(ReadError& e) const override { locate(e, i_); }

 private:
  void locate(ReadError& e, std::size_t index) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    e.line = line;
    e.column = column;
  }

  // Error about what has been consumed so far.
  ReadError error(const char* msg, Category cat) const {
    ReadError e = make_error(msg, cat);
    locate(e, i_);
    return e;
  }
  // Error about the next, not yet consumed character.
  ReadError peek_error(const char* msg, Category cat) const {
    ReadError e = make_error(msg, cat);
    // One more than the consumed count makes locate name the next byte; the min keeps it within
    // the text when the cursor is at the end.
    locate(e, std::min(s_.size(), i_ + 1));
    return e;
  }

  // The whitespace is consumed for good, even when the caller then finds nothing it wants. nullopt
  // means the end of the text.
  std::optional<char> peek_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    if (i_ == s_.size()) return std::nullopt;
    return s_[i_];
  }

  char peek_value_start() {
    auto c = peek_ws();
    if (!c) throw peek_error(kEofValue, Category::Eof);
    return *c;
  }

  // The cursor must be on the opening bracket, which is consumed here. The limit is tested before
  // anything changes, so a refused container leaves depth_ and first_ in step: the 128th nested
  // container is accepted, the 129th throws.
  void enter() {
    if (depth_ >= max_depth) throw peek_error("recursion limit exceeded", Category::Syntax);
    ++depth_;
    ++i_;
    first_.push_back(true);
  }

  // Does not move the cursor; callers step over the closing bracket themselves.
  void leave() {
    --depth_;
    first_.pop_back();
  }

  // The value at the cursor is not of the expected kind: describe it (consuming it when it
  // is a scalar) and fail with "invalid type".
  [[noreturn]] void fail_peeked_type(std::string_view expected) {
    // Callers must have peeked a byte already, since the end of the text is not checked.
    char c = s_[i_];
    std::string found;
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        ++i_;
        parse_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        parse_ident("alse");
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string s;
        parse_string(s);
        found = describe_string(s);
        break;
      }
      // Containers are named without being entered, so the cursor stays on the opening bracket.
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (c == '-' || is_digit(c)) {
          found = describe_number(parse_number());
          break;
        }
        // A byte that cannot start a value is a syntax error, not a type mismatch.
        throw peek_error("expected value", Category::Syntax);
    }
    fail_invalid_type(found, expected);
  }

  // Takes the letters after the first one. The differing byte is consumed before the throw, so
  // error() points at it: in `trxe`, at the x. What follows the last letter is left for the next
  // call to judge.
  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ == s_.size()) throw error(kEofValue, Category::Eof);
      if (s_[i_++] != *p) throw error("expected ident", Category::Syntax);
    }
  }

  // Starts after the opening quote and appends to `out`. Runs of ordinary bytes are copied whole,
  // and the loop resumes after each escape until the closing quote.
  void parse_string(std::string& out) {
    for (;;) {
      std::size_t start = i_;
      while (i_ < s_.size()) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would pass for control characters.
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      if (i_ == s_.size()) throw error(kEofString, Category::Eof);
      const char c = s_[i_++];
      if (c == '"') {
        // UTF-8 is checked once, over the whole decoded string, so this error points at the
        // closing quote and not at the bad byte.
        if (!support::is_valid_utf8(out)) throw error("invalid unicode code point", Category::Syntax);
        return;
      }
      if (c != '\\') throw error("control character (\\u0000-\\u001F) found while parsing a string", Category::Syntax);
      parse_escape(out);
    }
  }

  // Each digit shifts the earlier ones up by four bits, so `00e9` gives 0xE9. Exactly four digits
  // are consumed.
  std::uint32_t parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == s_.size()) throw error(kEofString, Category::Eof);
      int h = hex_value(s_[i_++]);
      if (h < 0) throw error("invalid escape", Category::Syntax);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  void parse_escape(std::string& out) {
    if (i_ == s_.size()) throw error(kEofString, Category::Eof);
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        throw error("invalid escape", Category::Syntax);
    }
    std::uint32_t n = parse_hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) throw error("lone leading surrogate in hex escape", Category::Syntax);
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (i_ == s_.size()) throw error(kEofString, Category::Eof);
      if (s_[i_] != '\\') {
        ++i_;
        throw error("unexpected end of hex escape", Category::Syntax);
      }
      ++i_;
      if (i_ == s_.size()) throw error(kEofString, Category::Eof);
      if (s_[i_] != 'u') {
        ++i_;
        throw error("unexpected end of hex escape", Category::Syntax);
      }
      ++i_;
      std::uint32_t n2 = parse_hex4();
      if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape", Category::Syntax);
      n = 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00));
    }
    support::append_utf8(out, n);
  }

  // The cursor must be on a minus sign or a digit. The grammar is checked first and the slice
  // converted afterwards, so the conversions below see well-formed numbers only. Scanning stops at
  // the first byte that does not belong: in `12x` the x is left for the next call.
  Number parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ == s_.size()) throw error(kEofValue, Category::Eof);
    const char first = s_[i_++];
    if (first == '0') {
      // A leading zero must stand alone in the integer part: `0` and `0.5` pass, `01` does not.
      if (i_ < s_.size() && is_digit(s_[i_])) throw peek_error("invalid number", Category::Syntax);
    } else if (first >= '1' && first <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      throw error("invalid number", Category::Syntax);
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ == s_.size()) throw peek_error(kEofValue, Category::Eof);
      if (!is_digit(s_[i_])) throw peek_error("invalid number", Category::Syntax);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == s_.size()) throw error(kEofValue, Category::Eof);
      if (!is_digit(s_[i_++])) throw error("invalid number", Category::Syntax);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      std::uint64_t mag = 0;
      auto digits = text.substr(negative ? 1 : 0);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      // The digits are known to be valid, so a failure here can only be overflow.
      // 18446744073709551616, one above the largest unsigned value, therefore falls through to
      // F64.
      if (ec == std::errc()) {
        if (!negative) {
          n.kind = Number::U64;
          n.u = mag;
          return n;
        }
        // An integer zero has no sign, so `-0` becomes a float to keep it.
        if (mag == 0) {
          n.kind = Number::F64;
          n.f = -0.0;
          return n;
        }
        // The negative range reaches one further than the positive, hence the + 1. Subtracting in
        // unsigned arithmetic avoids negating a signed value, which would overflow for
        // -9223372036854775808.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = Number::I64;
          n.i = static_cast<std::int64_t>(0 - mag);
          return n;
        }
      }
      // Too large for a 64-bit integer: read as a float, as JSON numbers are.
    }
    n.kind = Number::F64;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.f);
    // from_chars gives the same code for too large and too small, and the exponent tells them
    // apart. `1e400` yields 401 and is refused; `1e-400` yields -399 and becomes zero with its
    // sign kept.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(text) > 0) throw error("number out of range", Category::Syntax);
      n.f = negative ? -0.0 : 0.0;
    }
    return n;
  }

  // Decimal exponent of the number's first significant digit (positive: large).
  static long magnitude_exponent(std::string_view text) {
    long exp = 0;
    auto e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      auto ex = text.substr(e + 1);
      // from_chars accepts a minus sign but no plus sign.
      if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
      long v = 0;
      std::from_chars(ex.data(), ex.data() + ex.size(), v);
      exp = v;
      text = text.substr(0, e);
    }
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    auto dot = text.find('.');
    std::string_view int_part = text.substr(0, dot);
    std::size_t lead = int_part.find_first_not_of('0');
    // With a nonzero integer part, its digit count is added to the exponent: `123.4e2` gives 2 + 3
    // = 5.
    if (lead != std::string_view::npos) return exp + static_cast<long>(int_part.size() - lead);
    if (dot == std::string_view::npos) return exp;
    std::string_view frac = text.substr(dot + 1);
    std::size_t nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return std::numeric_limits<long>::min();
    // Zeros after the point lower the result: `0.00123e-5` gives -5 - 2 = -7.
    return exp - static_cast<long>(nz);
  }

  std::string_view s_;
  // Count of consumed bytes, from which error positions are worked out.
  std::size_t i_ = 0;
  int depth_ = 0;
  // One flag per open container, true until its first key or element has been asked for.
  std::vector<bool> first_;
  bool enum_object_ = false;
};

}  // namespace

std::unique_ptr<Source> make_text_source(std::string_view text) { return std::make_unique<TextSource>(text); }

}  // namespace lumivane::json

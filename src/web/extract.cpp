/*
 * Turns the parts of a request into typed input or a ready-made rejection. The body side judges
 * the content type, fetches the bytes and maps reader errors to a status. The query side presents
 * the parsed pairs as a `json::Source`, so the JSON record reader fills a record from them. That
 * reader drives a cursor: `next_key` selects a pair and the read methods then look at that pair's
 * value, so a value may only be read after a key was returned. Failures travel as
 * `json::ReadError` and become a `Rejection` in `read_query`.
 */
#include "web/extract.hpp"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace lumivane::web {

bool is_json_content_type(std::string_view content_type) {
  // Without a ";" the find gives npos and the whole text is kept.
  std::string_view essence = support::trim_ows(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = support::trim_ows(essence.substr(0, slash));
  const std::string_view subtype = support::trim_ows(essence.substr(slash + 1));
  if (!support::iequals_ascii(type, "application") || subtype.empty()) return false;
  if (support::iequals_ascii(subtype, "json")) return true;
  // A bare "+json" has size 5 and is refused; the size test also keeps the subtraction from
  // wrapping on shorter subtypes.
  return subtype.size() > 5 && support::iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

Rejection missing_json_content_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_rejection(const json::ReadError& e) {
  if (e.category == json::Category::Data)
    return {422, "Failed to deserialize the JSON body into the target type: " + e.detail()};
  return {400, "Failed to parse the request body as JSON: " + e.detail()};
}

boost::asio::awaitable<BodyRead> read_body(const Request& req, std::size_t limit) {
  if (!req.body) co_return BodyRead{};
  // The copy lives in the coroutine's frame and keeps the source alive while the read is
  // suspended, whatever becomes of the request's own pointer.
  std::shared_ptr<BodySource> source = req.body;
  co_return co_await source->read(limit);
}

Rejection query_rejection(std::string_view message) {
  return Rejection{400, std::string(kQueryRejectionPrefix) + std::string(message)};
}

namespace {

// The query's name=value pairs as a record source, in the order they were sent, so the first
// problem in that order is the one reported. Every value is a text: fields of text type take
// it as it is, numbers and booleans are parsed from it with the query reader's own rules
// (an empty text is "cannot parse integer from empty string", a sign on an unsigned field or
// any other stray character "invalid digit found in string", too many digits "number too
// large to fit in target type"), and an optional field that is named is present.
class QuerySource final : public json::Source {
 public:
  explicit QuerySource(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  bool read_bool(std::string_view) override {
    const std::string& v = current();
    if (v == "true") return true;
    if (v == "false") return false;
    fail_here("provided string was not `true` or `false`");
  }

  json::Number read_number(std::string_view expected) override {
    const std::string& v = current();
    // The reader's name for the target type picks the grammar; any name but these two is parsed as
    // an integer.
    if (expected == "f32" || expected == "f64") return parse_float(v);
    return parse_integer(v, expected);
  }

  std::string read_string(std::string_view) override { return current(); }
  bool take_null() override { return false; }

  Form begin_struct(std::string_view expected, bool) override {
    // Only the outermost record can be a struct, since a pair holds one flat text. `current()`
    // must not be touched at depth 0: no key has been read yet, and the query may have no pairs.
    if (depth_ > 0) fail_invalid_type(json::describe_string(current()), expected);
    ++depth_;
    return Form::Object;
  }
  void begin_map(std::string_view expected) override { fail_invalid_type(json::describe_string(current()), expected); }
  void begin_seq(std::string_view expected) override { fail_invalid_type(json::describe_string(current()), expected); }
  std::string begin_enum(std::string_view) override { return current(); }
  void finish_enum() override {}

  std::optional<std::string> next_key() override {
    if (next_ >= pairs_.size()) return std::nullopt;
    // Skipping a value needs no work of its own, as the next call here moves past it.
    cur_ = next_++;
    return pairs_[cur_].first;
  }
  void begin_value() override {}
  void end_object() override { --depth_; }
  bool next_element() override { return false; }
  void end_array() override {}
  void skip_value() override {}
  nlohmann::json read_any() override { return current(); }
  void finish() override {}
  bool rejects_duplicate_keys() const override { return true; }
  void settle(json::ReadError&, Form) override {}

 protected:
  void set_position_here(json::ReadError&) const override {}

 private:
  const std::string& current() const { return pairs_[cur_].second; }

  struct IntRange {
    bool is_signed;
    std::uint64_t max;  // largest positive magnitude
    std::uint64_t min;  // largest negative magnitude
  };

  static IntRange range_of(std::string_view name) {
    constexpr auto u = [](std::uint64_t max) { return IntRange{false, max, 0}; };
    // A signed type reaches one further below zero than above: 127 and 128 for i8.
    constexpr auto i = [](std::uint64_t max) { return IntRange{true, max, max + 1}; };
    if (name == "u8") return u(0xFF);
    if (name == "u16") return u(0xFFFF);
    if (name == "u32") return u(0xFFFFFFFFull);
    if (name == "i8") return i(0x7F);
    if (name == "i16") return i(0x7FFF);
    if (name == "i32") return i(0x7FFFFFFFull);
    if (name == "i64") return i(0x7FFFFFFFFFFFFFFFull);
    // Names not listed above, "u64" among them, get the full unsigned 64-bit range.
    return u(~std::uint64_t{0});
  }

  json::Number parse_integer(std::string_view text, std::string_view expected) {
    const IntRange range = range_of(expected);
    // The code below relies on `fail_here` not returning: `text[0]` needs a non-empty text.
    if (text.empty()) fail_here("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = text;
    // A lone sign would otherwise leave no digits and read as 0.
    if ((text[0] == '+' || text[0] == '-') && text.size() == 1) fail_here("invalid digit found in string");
    if (text[0] == '+') {
      digits.remove_prefix(1);
    } else if (text[0] == '-' && range.is_signed) {
      negative = true;
      digits.remove_prefix(1);
    }
    const std::uint64_t limit = negative ? range.min : range.max;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') fail_here("invalid digit found in string");
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests `value * 10 + d > limit` without overflowing. For u8, "255" arrives with 25 and 5:
      // (255 - 5) / 10 is 25, so it passes; "256" gives 24 and is refused. The first problem from
      // the left wins, so "999x" is too large, not an invalid digit.
      if (value > (limit - d) / 10)
        fail_here(negative ? "number too small to fit in target type" : "number too large to fit in target type");
      value = value * 10 + d;
    }
    json::Number n;
    if (negative) {
      n.kind = json::Number::I64;
      // The lowest value's magnitude may not fit the signed type (2^63 for i64), so one is taken
      // off before the cast and again after negating: 128 becomes -127 - 1.
      n.i = value == range.min ? static_cast<std::int64_t>(-static_cast<std::int64_t>(value - 1) - 1)
                               : -static_cast<std::int64_t>(value);
    } else {
      // Signed fields also get U64 when the value is not negative; `limit` has already held it to
      // their maximum.
      n.kind = json::Number::U64;
      n.u = value;
    }
    return n;
  }

  json::Number parse_float(const std::string& text) {
    // Decimal notation only: digits with an optional sign, point and exponent, or inf/nan.
    std::string_view t = text;
    // The shape is checked first because `strtod` alone would also take leading spaces,
    // hexadecimal and a valid prefix of a longer text.
    bool shape = !t.empty();
    std::size_t k = 0;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    const std::string_view body = t.substr(k);
    const bool named = iequals_ascii(body, "inf") || iequals_ascii(body, "infinity") || iequals_ascii(body, "nan");
    if (!named) {
      std::size_t digits = 0;
      while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++digits;
      if (k < t.size() && t[k] == '.') {
        ++k;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++digits;
      }
      // Digits on both sides of the point count together, so "5." and ".5" pass while "." does
      // not.
      if (digits == 0) shape = false;
      if (shape && k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
        std::size_t exp_digits = 0;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++exp_digits;
        if (exp_digits == 0) shape = false;
      }
      // Anything left over, as the "x" in "1.5x", spoils the whole text.
      if (k != t.size()) shape = false;
    }
    if (!shape) fail_here("invalid float literal");
    json::Number n;
    n.kind = json::Number::F64;
    // A magnitude beyond double's range, such as "1e999", becomes infinity without an error.
    n.f = std::strtod(text.c_str(), nullptr);
    return n;
  }

  static bool iequals_ascii(std::string_view a, std::string_view b) { return support::iequals_ascii(a, b); }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::size_t next_ = 0;
  // Index of the pair `next_key` returned last; meaningful only once it has returned one.
  std::size_t cur_ = 0;
  int depth_ = 0;
};

}  // namespace

// `out` must point to an object of the type `record` describes, as the void pointer carries no
// check. `query` uses that object only when nullopt comes back.
std::optional<Rejection> read_query(std::string_view query, const json::Record& record, void* out) {
  try {
    QuerySource source(parse_query(query));
    json::read_record(source, record, out);
  } catch (const json::ReadError& e) {
    // The plain message is used here, where `body_rejection` takes `detail()`, because this source
    // sets no position on its errors.
    return query_rejection(e.message);
  }
  return std::nullopt;
}

}  // namespace lumivane::web

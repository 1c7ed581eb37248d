/*
 * Reads parsed JSON through pointers into the document and parses outside text into such
 * documents. Lookups go through member and the typed accessors, which turn null or a value of
 * another type into nothing, so a failed step passes down a chain. Parsing runs nlohmann's SAX
 * parser over BoundedBuilder, which counts open levels and forwards the events to the library's
 * own document builder. With Numbers::Text a number whose spelling would be lost is stored as a
 * tagged binary value, which number_text_of recognises and number_of converts back.
 */
#include "json/access.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "json/number_format.hpp"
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

// The span points into the array held by v, so it ends with that value or with a change to the
// array.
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
  // is_number_integer is true for both integer kinds, so what is left here is a signed one.
  // json(12) built from an int is stored that way and gives 12, while -1 gives nothing.
  if (v->is_number_integer()) {
    const auto i = *v->get_ptr<const nlohmann::json::number_integer_t*>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> number_of(const nlohmann::json* v) noexcept {
  if (v == nullptr) return std::nullopt;
  // A number held with its text is a binary value and would fail is_number, so it is tried first.
  // The whole text has to convert: 0.50 gives 0.5, and one beyond a double's range gives nothing.
  if (const auto text = number_text_of(v)) {
    double d = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), d);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return d;
  }
  if (!v->is_number()) return std::nullopt;
  if (v->is_number_float()) return *v->get_ptr<const nlohmann::json::number_float_t*>();
  if (v->is_number_unsigned()) return static_cast<double>(*v->get_ptr<const nlohmann::json::number_unsigned_t*>());
  return static_cast<double>(*v->get_ptr<const nlohmann::json::number_integer_t*>());
}

std::optional<bool> bool_of(const nlohmann::json* v) noexcept {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return *v->get_ptr<const nlohmann::json::boolean_t*>();
}

namespace {

// Whether the writer writes `value` as exactly `text`.
bool written_as(double value, std::string_view text) {
  std::string written;
  append_f64(written, value);
  return written == text;
}

// The binary value that holds a number as its text (which must be a JSON number).
nlohmann::json::binary_t number_text_bytes(std::string_view text) {
  return nlohmann::json::binary_t(std::vector<std::uint8_t>(text.begin(), text.end()), number_text_subtype);
}

nlohmann::json number_with_text(std::string_view text) {
  nlohmann::json v(nlohmann::json::value_t::binary);
  v.get_binary() = number_text_bytes(text);  // json::binary(binary_t) would take it as a bare container
  return v;
}

}  // namespace

// text has to be a JSON number, since it is stored unchecked when the writer's form of value
// differs: 0.5 with the text 0.50 keeps the text.
nlohmann::json number_keeping_text(double value, std::string_view text) {
  return written_as(value, text) ? nlohmann::json(value) : number_with_text(text);
}

std::optional<std::string_view> number_text_of(const nlohmann::json* v) noexcept {
  if (v == nullptr || !v->is_binary()) return std::nullopt;
  const auto& bytes = v->get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != number_text_subtype) return std::nullopt;
  // The view lies over the bytes of the binary value, without a copy, and lives no longer than
  // they do.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// nlohmann's document builder with a bound on nesting: an array or object deeper than
// max_depth stops the parse (the builder itself keeps one entry per open level, no recursion).
template <class BasicJson>
class BoundedBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedBuilder(BasicJson& root, Numbers numbers) : dom_(root, /*allow_exceptions=*/false), numbers_(numbers) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) {
    // Only a negative number is reported here, so 0 came as "-0".
    if (v == 0 && numbers_ == Numbers::Text) return text_number("-0");
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The lexer also reports integers beyond 64 bits here, so 12345678901234567890123 comes with its
  // digits and can be kept as text instead of being rounded.
  bool number_float(number_float_t v, const string_t& text) {
    if (numbers_ == Numbers::Text && !written_as(v, text)) return text_number(text);
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // The level is counted before it is checked, so the outermost container is level 1 and max_depth
  // levels pass. One more returns false, which stops the parse before the builder sees it.
  bool start_object(std::size_t n) { return ++depth_ <= max_depth && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= max_depth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  bool text_number(std::string_view text) {
    // A named value, since the builder takes the bytes by non-const reference.
    binary_t bytes = number_text_bytes(text);
    return dom_.binary(bytes);
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  Numbers numbers_;
  int depth_ = 0;
};

template <class BasicJson>
BasicJson bounded_parse(std::string_view text, Numbers numbers) {
  BasicJson root;
  BoundedBuilder<BasicJson> builder(root, numbers);
  const bool parsed = BasicJson::sax_parse(text.begin(), text.end(), &builder);
  // A failed parse may have filled part of root, so a discarded value is returned in its place.
  // That keeps failure apart from the text null, which parses to a valid null value.
  if (!parsed || builder.is_errored()) return BasicJson(BasicJson::value_t::discarded);
  return root;
}

}  // namespace

nlohmann::json parse_payload(std::string_view text, Numbers numbers) {
  return bounded_parse<nlohmann::json>(text, numbers);
}

nlohmann::ordered_json parse_ordered_payload(std::string_view text) {
  return bounded_parse<nlohmann::ordered_json>(text, Numbers::Values);
}

}  // namespace lumivane::json

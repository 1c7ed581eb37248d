/*
 * Builds the error texts and paths that reading reports, and supplies a source that reads from an
 * already parsed JSON tree. That source keeps a current value, which the read calls inspect
 * without moving, and a stack of open containers, which hold the iteration state. Opening a
 * container pushes a frame, next_key or next_element selects the next child as the current value,
 * and closing pops the frame and makes the container current again. Begin and end calls must
 * therefore pair up, innermost first.
 */
#include "json/source.hpp"

#include <nlohmann/json.hpp>

#include "json/number_format.hpp"

namespace lumivane::json {

std::string ReadError::positioned() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Gives for example "servers[2].port: invalid type: null, expected u16", with the line and column
// after it when they are known.
std::string ReadError::detail() const {
  if (path.empty()) return positioned();
  return path + ": " + positioned();
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::F64:
      return "floating point `" + display_float(n.f) + "`";
  }
  return {};
}

std::string describe_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the `< 0x20` test below
    // and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Keys are joined by dots and indices follow in brackets: the segments "servers", index 2 and
// "port" give "servers[2].port". The root gives an empty path.
std::string Source::path() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.index) {
      out += '[' + seg.text + ']';
    } else {
      if (!out.empty()) out.push_back('.');
      out += seg.text;
    }
  }
  return out;
}

// The path is copied when the error is made, so later changes to the source's path do not alter
// it.
ReadError Source::make_error(std::string message, Category cat) const {
  ReadError e(std::move(message), cat);
  e.path = path();
  return e;
}

// This fallback keeps no number texts and gives what read_any gives. ValueSource does not override
// it, so its callers get a copy of the parsed value as it stands.
nlohmann::json Source::read_any_keeping_number_text() { return read_any(); }

void Source::fail_here(std::string message) {
  ReadError e = make_error(std::move(message), Category::Data);
  set_position_here(e);
  throw e;
}

// Unlike fail_here, sets no position. The record, sequence and map readers pass the error to
// settle before it leaves them, which is where a source can still complete it.
void Source::fail_container(std::string message) { throw make_error(std::move(message), Category::Data); }

void Source::fail_invalid_type(const std::string& found, std::string_view expected) {
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

void Source::fail_invalid_value(const std::string& found, std::string_view expected) {
  fail_here("invalid value: " + found + ", expected " + std::string(expected));
}

namespace {

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float:
      return "floating point `" + display_float(v.get<double>()) + "`";
    case T::string:
      return describe_string(v.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    default:
      return "null";
  }
}

// Value source: walks an already parsed value. Objects are visited in the value's own key
// order (ascending byte order); a repeated key was already resolved to its last value.
class ValueSource final : public Source {
 public:
  // Only the address is kept, so the parsed value must outlive the source and stay unchanged while
  // it is read.
  explicit ValueSource(const nlohmann::json& root) : cur_(&root) {}

  bool read_bool(std::string_view expected) override {
    if (!cur_->is_boolean()) fail_invalid_type(describe_value(*cur_), expected);
    return cur_->get<bool>();
  }

  Number read_number(std::string_view expected) override {
    Number n;
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values: 18446744073709551615 would otherwise be fetched as a signed 64-bit number and come
    // out as -1.
    if (cur_->is_number_unsigned()) {
      n.kind = Number::U64;
      n.u = cur_->get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
      n.kind = Number::I64;
      n.i = cur_->get<std::int64_t>();
    } else if (cur_->is_number_float()) {
      n.kind = Number::F64;
      n.f = cur_->get<double>();
    } else {
      fail_invalid_type(describe_value(*cur_), expected);
    }
    return n;
  }

  std::string read_string(std::string_view expected) override {
    if (!cur_->is_string()) fail_invalid_type(describe_value(*cur_), expected);
    return cur_->get<std::string>();
  }

  bool take_null() override { return cur_->is_null(); }

  Form begin_struct(std::string_view expected, bool arrays) override {
    if (cur_->is_object()) {
      push_frame();
      return Form::Object;
    }
    // With `arrays` false an array falls through to the type error, as a scalar does.
    if (arrays && cur_->is_array()) {
      push_frame();
      return Form::Array;
    }
    fail_invalid_type(describe_value(*cur_), expected);
  }

  void begin_map(std::string_view expected) override {
    if (!cur_->is_object()) fail_invalid_type(describe_value(*cur_), expected);
    push_frame();
  }

  void begin_seq(std::string_view expected) override {
    if (!cur_->is_array()) fail_invalid_type(describe_value(*cur_), expected);
    push_frame();
  }

  // Accepts the variant as a string or as an object with one key whose value is null, so "Fast"
  // and {"Fast": null} both give Fast. No frame is pushed, which leaves finish_enum nothing to
  // undo.
  std::string begin_enum(std::string_view expected) override {
    if (cur_->is_string()) return cur_->get<std::string>();
    if (cur_->is_object()) {
      if (cur_->size() != 1) fail_invalid_value("map", "map with a single key");
      auto it = cur_->begin();
      if (!it.value().is_null()) fail_invalid_type(describe_value(it.value()), "unit");
      return it.key();
    }
    fail_invalid_type(describe_value(*cur_), expected);
  }

  void finish_enum() override {}

  std::optional<std::string> next_key() override {
    // Fetched anew on each call, since reading a nested container pushes frames and may move the
    // vector's storage.
    Frame& f = frames_.back();
    if (f.obj_it == f.container->end()) return std::nullopt;
    std::string key = f.obj_it.key();
    // The value becomes current before the iterator moves on, so begin_value has nothing left to
    // do. After the last key the frame stays open until end_object.
    cur_ = &f.obj_it.value();
    ++f.obj_it;
    return key;
  }

  void begin_value() override {}

  void end_object() override { pop_frame(); }

  bool next_element() override {
    Frame& f = frames_.back();
    if (f.index >= f.container->size()) return false;
    cur_ = &(*f.container)[f.index++];
    return true;
  }

  void end_array() override {
    Frame& f = frames_.back();
    // `index` counts the elements handed out. A record with 2 fields leaves it at 2, so an array
    // of 3 is refused with "invalid length 3"; a reader that takes elements until next_element
    // gives false never gets here with any left.
    if (f.index < f.container->size()) {
      fail_here("invalid length " + std::to_string(f.container->size()) + ", expected fewer elements in array");
    }
    pop_frame();
  }

  // Nothing needs skipping, because the frame has already moved past this value.
  void skip_value() override {}
  nlohmann::json read_any() override { return *cur_; }
  void finish() override {}
  // An object in the tree holds each key once, so read_record has no repeat to look for.
  bool rejects_duplicate_keys() const override { return false; }
  void settle(ReadError&, Form) override {}

 protected:
  void set_position_here(ReadError&) const override {}

 private:
  // An open container and how far it has been read: `obj_it` serves objects and `index` serves
  // arrays. Both already point past the child that is current.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator obj_it;
    std::size_t index = 0;
    const nlohmann::json* saved_cur;
  };

  void push_frame() {
    // An array gets an empty iterator, which must not be compared or advanced; next_element uses
    // only the index.
    Frame f{cur_, cur_->is_object() ? cur_->cbegin() : nlohmann::json::const_iterator{}, 0, cur_};
    frames_.push_back(f);
  }
  void pop_frame() {
    // Reading the children moved `cur_` down to the last one, so it is set back to the container
    // itself.
    cur_ = frames_.back().saved_cur;
    frames_.pop_back();
  }

  const nlohmann::json* cur_;
  std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Source> make_value_source(const nlohmann::json& value) { return std::make_unique<ValueSource>(value); }

}  // namespace lumivane::json

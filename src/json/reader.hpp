#pragma once
// Typed JSON reading and writing of records described once by a field table.
//
//   struct Launch { bool open_app = true; ... static const json::Record& json_record(); };
//   const json::Record& Launch::json_record() {
//     static const json::Record r = json::record<Launch>("LaunchSettings", {
//         json::field<&Launch::open_app>("open_app"), ...});
//     return r;
//   }
//
// Reading rules shared by every record: object form (keys in any order, unknown keys
// skipped unless the reader's unknown-key hook takes them, a repeated known key fails with
// "duplicate field `k`" where the source can see it, missing required keys reported in
// declaration order with "missing field `k`") and array form (values in declaration order,
// required ones present, optional ones may be left out at the end; records built with
// object_only() refuse it like any other non-object). A field's absent value is the value the
// record's default member initialiser gives it. Writers emit every field in declaration order.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/source.hpp"
#include "json/writer.hpp"

namespace lumivane::json {

template <class T, class Enable = void>
struct Codec;

// ---- records ---------------------------------------------------------------------------

enum class Presence {
  Required,   // missing from an object: "missing field"; missing from an array: invalid length
  Optional,   // missing from an object: keeps its default (an optional's none); an array needs it
  Defaulted,  // missing anywhere: keeps its default
};

struct Field {
  std::string_view key;
  Presence presence;
  void (*read)(Source&, void*);
  void (*write)(Writer&, const void*);
};

struct Record {
  std::string name;           // Settings
  std::vector<Field> fields;  // declaration order
  std::string expected;       // struct Settings
  std::string expected_len;   // struct Settings with 25 elements
  bool arrays = true;         // whether the array form is read (else only objects are)
};

template <class T>
Record record(std::string_view name, std::vector<Field> fields) {
  Record r{std::string(name), std::move(fields), {}, {}};
  r.expected = "struct " + r.name;
  r.expected_len = r.expected + " with " + std::to_string(r.fields.size()) + " elements";
  return r;
}

// The same record read from objects only: an array fails "invalid type: sequence, ...".
inline Record object_only(Record r) {
  r.arrays = false;
  return r;
}

template <class C, class M>
C class_of(M C::*);
template <class C, class M>
M member_of(M C::*);

template <auto Member>
Field field(std::string_view key, Presence presence = Presence::Required) {
  using C = decltype(class_of(Member));
  using M = decltype(member_of(Member));
  return Field{key, presence, [](Source& s, void* obj) { Codec<M>::read(s, static_cast<C*>(obj)->*Member); },
               [](Writer& w, const void* obj) { Codec<M>::write(w, static_cast<const C*>(obj)->*Member); }};
}

// A record reader's hook for the keys its record does not name, in the object form: called
// with the key and the source at the key's value (its path pushed), it reads the value and
// gives true, or gives false to have the value skipped like any unknown key's. A repeated
// unknown key reaches it again; what that means is the hook's to decide.
using UnknownKeyHook = std::function<bool(Source& src, std::string_view key)>;

void read_record(Source& src, const Record& rec, void* obj, const UnknownKeyHook& unknown_key = {});
void write_record(Writer& w, const Record& rec, const void* obj);

template <class T>
concept HasRecord = requires {
  { T::json_record() } -> std::same_as<const Record&>;
};

template <HasRecord T>
struct Codec<T> {
  static void read(Source& s, T& v) { read_record(s, T::json_record(), &v); }
  static void write(Writer& w, const T& v) { write_record(w, T::json_record(), &v); }
};

// ---- enumerations of unit variants -------------------------------------------------------
// Specialise EnumText<E> with `static constexpr std::string_view name` ("CustomApiType") and
// `static constexpr std::array<std::string_view, N> texts` in variant order.
template <class E>
struct EnumText;

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> texts);

template <class E>
requires std::is_enum_v<E> && requires { EnumText<E>::texts; }
struct Codec<E> {
  static void read(Source& s, E& v) {
    static const std::string expected = "enum " + std::string(EnumText<E>::name);
    std::string text = s.begin_enum(expected);
    const auto& texts = EnumText<E>::texts;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (texts[k] == text) {
        s.finish_enum();
        v = static_cast<E>(k);
        return;
      }
    }
    s.fail_container(unknown_variant_message(text, texts));
  }
  static void write(Writer& w, E v) { w.string(EnumText<E>::texts[static_cast<std::size_t>(v)]); }
};

template <class E>
std::string_view enum_text(E v) {
  return EnumText<E>::texts[static_cast<std::size_t>(v)];
}

// ---- scalars -----------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void read(Source& s, bool& v) { v = s.read_bool("a boolean"); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Codec<T> {
  static void read(Source& s, T& v) {
    constexpr std::string_view name = integer_name<T>();
    Number n = s.read_number(name);
    using L = std::numeric_limits<T>;
    if (n.kind == Number::U64) {
      if (n.u > static_cast<std::uint64_t>(L::max())) s.fail_invalid_value(describe_number(n), name);
      v = static_cast<T>(n.u);
    } else if (n.kind == Number::I64) {
      if (n.i < static_cast<std::int64_t>(L::min()) ||
          (n.i >= 0 && static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(L::max())))
        s.fail_invalid_value(describe_number(n), name);
      v = static_cast<T>(n.i);
    } else {
      s.fail_invalid_type(describe_number(n), name);
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.i64(v);
    else
      w.u64(v);
  }
};

template <>
struct Codec<double> {
  static void read(Source& s, double& v);
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static void read(Source& s, float& v);
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static void read(Source& s, std::string& v) { v = s.read_string("a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Source& s, std::optional<T>& v) {
    if (s.take_null()) {
      v.reset();
      return;
    }
    T inner{};
    Codec<T>::read(s, inner);
    v = std::move(inner);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

// Free-form JSON value, written with sorted object keys.
template <>
struct Codec<nlohmann::json> {
  static void read(Source& s, nlohmann::json& v);
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// ---- containers --------------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
  static void read(Source& s, std::vector<T>& v) {
    s.begin_seq("a sequence");
    v.clear();
    try {
      while (s.next_element()) {
        s.push_index(v.size());
        T item{};
        Codec<T>::read(s, item);
        s.pop();
        v.push_back(std::move(item));
      }
      s.end_array();
    } catch (ReadError& e) {
      s.settle(e, Source::Form::Array);
      throw;
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Maps from text keys. A key given twice keeps its later value.
template <class MapT>
struct MapCodec {
  using V = typename MapT::mapped_type;
  static void read(Source& s, MapT& m) {
    s.begin_map("a map");
    m.clear();
    try {
      while (auto key = s.next_key()) {
        s.begin_value();
        s.push_key(*key);
        V value{};
        Codec<V>::read(s, value);
        s.pop();
        m.insert_or_assign(std::move(*key), std::move(value));
      }
      s.end_object();
    } catch (ReadError& e) {
      s.settle(e, Source::Form::Object);
      throw;
    }
  }
  static void write(Writer& w, const MapT& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// ---- entry points ------------------------------------------------------------------------

// Reads a whole JSON text into T; throws ReadError (with position) on the first problem.
template <class T>
T read_text(std::string_view text) {
  auto src = make_text_source(text);
  T value{};
  Codec<T>::read(*src, value);
  src->finish();
  return value;
}

// Reads an already parsed value into T; throws ReadError (no position, no path).
template <class T>
T read_value(const nlohmann::json& value) {
  auto src = make_value_source(value);
  T out{};
  Codec<T>::read(*src, out);
  return out;
}

// Command arguments: `args` is the command's argument object; the value under `key` is
// read into T. Failure texts are the command layer's:
//   invalid args `{key}` for command `{command}`: {message}
template <class T>
std::optional<T> read_argument(const nlohmann::json& args, std::string_view key, std::string_view command,
                               std::string& error);

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message);
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key);

template <class T>
std::optional<T> read_argument(const nlohmann::json& args, std::string_view key, std::string_view command,
                               std::string& error) {
  const nlohmann::json* v = find_argument(args, key);
  if (!v) {
    error = invalid_args_message(key, command,
                                 "command " + std::string(command) + " missing required key " + std::string(key));
    return std::nullopt;
  }
  try {
    return read_value<T>(*v);
  } catch (const ReadError& e) {
    error = invalid_args_message(key, command, e.message);
    return std::nullopt;
  }
}

// ---- writing -----------------------------------------------------------------------------

template <class T>
std::string to_json(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_json_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace lumivane::json

/*
 * Drives typed reading and writing of records from their field tables. Reading asks the source
 * which form the value has, then hands each key or element to its field's function, which fills
 * the caller's object in place; writing walks the same table in order. A ReadError passes through
 * the source's settle at each record it leaves.
 */
#include "json/reader.hpp"

#include "json/access.hpp"
#include "support/text.hpp"

#include <nlohmann/json.hpp>

namespace lumivane::json {

void read_record(Source& src, const Record& rec, void* obj, const UnknownKeyHook& unknown_key) {
  const Source::Form form = src.begin_struct(rec.expected, rec.arrays);
  const std::size_t n = rec.fields.size();
  try {
    if (form == Source::Form::Object) {
      std::vector<bool> seen(n, false);
      while (auto key = src.next_key()) {
        std::size_t idx = n;
        for (std::size_t k = 0; k < n; ++k) {
          if (rec.fields[k].key == *key) {
            idx = k;
            break;
          }
        }
        // Checked before push_key, so the error's path ends at the record, not at the field.
        // Unknown keys have no slot in `seen`, so their repeats pass.
        if (idx != n && seen[idx] && src.rejects_duplicate_keys()) src.fail_container("duplicate field `" + *key + "`");
        src.begin_value();
        src.push_key(*key);
        if (idx == n) {
          if (!unknown_key || !unknown_key(src, *key)) src.skip_value();
        } else {
          seen[idx] = true;
          rec.fields[idx].read(src, obj);
        }
        src.pop();
      }
      src.end_object();
      // Runs once the whole object is read: a bad value is reported before a missing key, and the
      // first missing field in the table wins.
      for (std::size_t k = 0; k < n; ++k) {
        if (!seen[k] && rec.fields[k].presence == Presence::Required)
          src.fail_here("missing field `" + std::string(rec.fields[k].key) + "`");
      }
      return;
    }
    std::size_t count = 0;
    // The count test must come first: with 2 fields and 3 elements, another next_element call
    // would use up the third, and end_array could no longer notice it.
    while (count < n && src.next_element()) {
      src.push_index(count);
      rec.fields[count].read(src, obj);
      src.pop();
      ++count;
    }
    // With fields Required, Optional, Defaulted, an array of 2 passes, but an array of 1 fails at
    // k = 1 with "invalid length 1".
    for (std::size_t k = count; k < n; ++k) {
      if (rec.fields[k].presence != Presence::Defaulted)
        src.fail_container("invalid length " + std::to_string(count) + ", expected " + rec.expected_len);
    }
    src.end_array();
  } catch (ReadError& e) {
    // `e` is a reference and `throw;` rethrows the same object, so whatever settle changes in it
    // reaches the caller.
    src.settle(e, form);
    throw;
  }
}

void write_record(Writer& w, const Record& rec, const void* obj) {
  w.begin_object();
  for (const auto& f : rec.fields) {
    w.key(f.key);
    f.write(w, obj);
  }
  w.end_object();
}

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> texts) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  if (texts.empty()) return msg + "there are no variants";
  if (texts.size() == 1) return msg + "expected `" + std::string(texts[0]) + "`";
  if (texts.size() == 2) return msg + "expected `" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  msg += "expected one of ";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) msg += ", ";
    msg += "`" + std::string(texts[k]) + "`";
  }
  return msg;
}

void Codec<double>::read(Source& s, double& v) {
  Number n = s.read_number("f64");
  v = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
}

// Integers go straight to float, not by way of double, so they are rounded once.
void Codec<float>::read(Source& s, float& v) {
  Number n = s.read_number("f32");
  v = n.kind == Number::U64   ? static_cast<float>(n.u)
      : n.kind == Number::I64 ? static_cast<float>(n.i)
                              : static_cast<float>(n.f);
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) { return member(args, key); }

}  // namespace lumivane::json

namespace lumivane::json {
void Codec<nlohmann::json>::read(Source& s, nlohmann::json& v) { v = s.read_any(); }
}  // namespace lumivane::json

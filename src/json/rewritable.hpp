#pragma once
// A free-form value read from a client to be written again (a request body that goes on to a
// provider, changed or translated): every number keeps the text the client wrote, so
// 12345678901234567890123, -0 and 1e2 reach the provider as they were sent.
//
//   auto body = co_await web::json_body<json::Rewritable>(req);
//   nlohmann::json& value = body->value;
#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace lumivane::json {

struct Rewritable {
  nlohmann::json value;
};

template <>
struct Codec<Rewritable> {
  static void read(Source& s, Rewritable& v) { v.value = s.read_any_keeping_number_text(); }
  static void write(Writer& w, const Rewritable& v) { w.value(v.value); }
};

}  // namespace lumivane::json

#pragma once
// Reading a request's body and query into typed records, with the rejections the server
// answers when they cannot be read:
//
//   auto body = co_await web::json_body<LoadRequest>(req);
//   if (!body) co_return std::move(body.rejection);
//   ... *body ...
//
// Body rejections: 415 "Expected request with `Content-Type: application/json`" (the body is
// then not read), 413 "Failed to buffer the request body: length limit exceeded" over
// 2 MiB, 400 "Failed to buffer the request body: ..." when the connection breaks, 400
// "Failed to parse the request body as JSON: ..." and 422 "Failed to deserialize the JSON
// body into the target type: ..." from the JSON reader. Query rejections: 400 "Failed to
// deserialize query string: ...".
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "web/message.hpp"

namespace lumivane::web {

template <class T>
struct Extracted {
  std::optional<T> value;
  Response rejection;  // the answer to give when there is no value

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// The whole body, at most `limit` bytes.
boost::asio::awaitable<BodyRead> read_body(const Request& req, std::size_t limit = json::kDefaultBodyLimit);

template <class T>
boost::asio::awaitable<Extracted<T>> json_body(const Request& req) {
  Extracted<T> out;
  std::string content_type(req.header("content-type").value_or(""));
  if (!json::is_json_content_type(content_type)) {
    out.rejection = Response::rejection(json::missing_json_content_type());
    co_return out;
  }
  BodyRead body = co_await read_body(req);
  if (body.rejection) {
    out.rejection = Response::rejection(*body.rejection);
    co_return out;
  }
  json::BodyResult<T> r = json::read_body<T>(content_type, body.data);
  if (!r) {
    out.rejection = Response::rejection(r.rejection);
    co_return out;
  }
  out.value = std::move(r.value);
  co_return out;
}

inline constexpr std::string_view kQueryRejectionPrefix = "Failed to deserialize query string: ";

json::Rejection query_rejection(std::string_view message);

// Reads the query into a record whose fields are texts (or optional texts); unknown names
// are ignored; a field named twice is refused with "duplicate field `name`", a missing one
// with "missing field `name`".
template <class T>
Extracted<T> query(const Request& req) {
  Extracted<T> out;
  nlohmann::json obj = nlohmann::json::object();
  std::set<std::string_view> known;
  for (const auto& f : T::json_record().fields) known.insert(f.key);
  for (auto& [name, value] : parse_query(req.query)) {
    if (known.count(name) && obj.contains(name)) {
      out.rejection = Response::rejection(query_rejection("duplicate field `" + name + "`"));
      return out;
    }
    obj[name] = value;
  }
  try {
    out.value = json::read_value<T>(obj);
  } catch (const json::ReadError& e) {
    out.rejection = Response::rejection(query_rejection(e.message));
  }
  return out;
}

}  // namespace lumivane::web

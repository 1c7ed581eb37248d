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
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/reader.hpp"
#include "web/message.hpp"

namespace lumivane::web {

// True for application/json and application/*+json (parameters allowed, case-insensitive).
bool is_json_content_type(std::string_view content_type);
Rejection missing_json_content_type();
// 400 for syntax and end-of-input problems, 422 for data that does not fit the record.
Rejection body_rejection(const json::ReadError& e);

template <class T>
struct BodyResult {
  std::optional<T> value;
  Rejection rejection;
  explicit operator bool() const { return value.has_value(); }
};

// A body already read: the content type checked, the text read into T.
template <class T>
BodyResult<T> read_json_body(std::string_view content_type, std::string_view body) {
  BodyResult<T> r;
  if (!is_json_content_type(content_type)) {
    r.rejection = missing_json_content_type();
    return r;
  }
  try {
    r.value = json::read_text<T>(body);
  } catch (const json::ReadError& e) {
    r.rejection = body_rejection(e);
  }
  return r;
}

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
boost::asio::awaitable<BodyRead> read_body(const Request& req, std::size_t limit = kDefaultBodyLimit);

template <class T>
boost::asio::awaitable<Extracted<T>> json_body(const Request& req) {
  Extracted<T> out;
  std::string content_type(req.header("content-type").value_or(""));
  if (!is_json_content_type(content_type)) {
    out.rejection = Response::rejection(missing_json_content_type());
    co_return out;
  }
  BodyRead body = co_await read_body(req);
  if (body.rejection) {
    out.rejection = Response::rejection(*body.rejection);
    co_return out;
  }
  BodyResult<T> r = read_json_body<T>(content_type, body.data);
  if (!r) {
    out.rejection = Response::rejection(r.rejection);
    co_return out;
  }
  out.value = std::move(r.value);
  co_return out;
}

inline constexpr std::string_view kQueryRejectionPrefix = "Failed to deserialize query string: ";

Rejection query_rejection(std::string_view message);

// Reads the query into `out`, a record of `record`'s fields: texts, integers, floats and
// booleans, each optional or not. Pairs are read in the order sent and the first problem is
// the one refused; unknown names are ignored; a field named twice is refused with "duplicate
// field `name`", a missing one with "missing field `name`"; a number that does not parse with
// "cannot parse integer from empty string", "invalid digit found in string" (a sign on an
// unsigned field included), "number too large to fit in target type" (also beyond the
// field's own range) or "invalid float literal". The rejection when it cannot be read.
std::optional<Rejection> read_query(std::string_view query, const json::Record& record, void* out);

template <class T>
Extracted<T> query(const Request& req) {
  Extracted<T> out;
  T value{};
  if (std::optional<Rejection> refused = read_query(req.query, T::json_record(), &value)) {
    out.rejection = Response::rejection(*refused);
  } else {
    out.value = std::move(value);
  }
  return out;
}

}  // namespace lumivane::web

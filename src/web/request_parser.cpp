/*
 * Collects what Beast's parser reports about one request into plain members. Beast calls the hooks
 * as bytes arrive: the request line first, then the fields one by one, then the body in pieces. A
 * hook stops the parse by setting ec. Keep-alive and expectation are worked out later from
 * positions noted while the fields came in, so those calls need fields_ intact.
 */
#include "web/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace lumivane::web::transport {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb method, string_view method_str, string_view target, int version,
                                    error_code& ec) {
  verb_ = method;
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  fields_.reserve(kFieldsAtOnce);
  ec = {};
}

void RequestParser::on_field_impl(bhttp::field known, string_view name, string_view value, error_code& ec) {
  // The field is added below, so the size at this point is the index it will get, and an index
  // still holds when fields_ grows. The kNone test keeps the first of repeated fields.
  if (known == bhttp::field::connection && connection_ == kNone) connection_ = fields_.size();
  if (known == bhttp::field::expect && expect_ == kNone) expect_ = fields_.size();
  fields_.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  ec = {};
}

// As Beast's string body reads: room for a known length at once (the parser has held it to the
// body limit by then), then each piece appended.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) {
  if (content_length) {
    if (*content_length > body_.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    body_.reserve(static_cast<std::size_t>(*content_length));
  }
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // Subtracting from max_size() cannot wrap, whereas adding the two sizes could.
  if (body.size() > body_.max_size() - body_.size()) {
    ec = bhttp::error::buffer_overflow;
    return 0;
  }
  body_.append(body.data(), body.size());
  ec = {};
  return body.size();
}

namespace {

bool has_token(const std::string& list, std::string_view token) {
  return bhttp::token_list{list}.exists(token);
}

}  // namespace

bool RequestParser::keep_alive_asked() const {
  const std::string* connection = connection_ == kNone ? nullptr : &fields_.begin()[connection_].second;
  if (version_ < 11) return connection != nullptr && has_token(*connection, "keep-alive");
  return connection == nullptr || !has_token(*connection, "close");
}

bool RequestParser::expects_continue() const {
  if (version_ < 11) return false;
  return expect_ != kNone && http::iequals(fields_.begin()[expect_].second, "100-continue");
}

BeastRequest RequestParser::to_beast_request() const {
  BeastRequest req;
  req.method_string(method_);
  req.target(target_);
  req.version(version_);
  // insert, unlike set, keeps repeated fields of one name as separate entries.
  for (const auto& [name, value] : fields_) req.insert(name, value);
  req.body() = body_;
  return req;
}

}  // namespace lumivane::web::transport

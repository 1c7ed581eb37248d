#pragma once
// The parser of the requests an HTTP/1.1 connection reads: Beast's parser (its grammar, its
// head and body limits, the body's framing) with the head kept the way the server hands it on:
// the method and target as sent and the fields in the order and form they came. Beast's own
// request type keeps its fields in a container of its own (a node and an index entry for each),
// which every request then had copied out of it again.
//
//   RequestParser parser;
//   parser.header_limit(8192);
//   parser.put(bytes, ec);            // or Beast's reads: async_read_header(stream, buf, parser)
//   if (parser.is_header_done()) use(parser.method(), parser.target(), parser.fields());
//   ... parser.body() once is_done()
//
// A parser reads one request; a new one is made for the next.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/headers.hpp"
#include "web/transport.hpp"

namespace lumivane::web::transport {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  boost::beast::http::verb verb() const noexcept { return verb_; }
  // The method and target as sent, and the head's fields in the order they came (names as sent,
  // values as Beast reads them: white space around them dropped, folded lines joined). They may
  // be moved away once read; the connection and expectation below are read from the fields and
  // to_beast_request() from all three, so ask for those first.
  std::string& method() noexcept { return method_; }
  const std::string& method() const noexcept { return method_; }
  std::string& target() noexcept { return target_; }
  const std::string& target() const noexcept { return target_; }
  unsigned version() const noexcept { return version_; }  // 11 for HTTP/1.1
  http::Headers& fields() noexcept { return fields_; }
  const http::Headers& fields() const noexcept { return fields_; }
  // The body read so far (all of it once is_done()).
  std::string& body() noexcept { return body_; }

  // Whether the client may send another request on the connection after this one, read from
  // the first Connection field as Beast's request type reads it: HTTP/1.1 unless "close" is
  // among its tokens, HTTP/1.0 only with "keep-alive".
  bool keep_alive_asked() const;
  // HTTP/1.1 with "Expect: 100-continue" (the first Expect field).
  bool expects_continue() const;
  // The request as Beast's type, for what needs that form (the WebSocket handshake).
  BeastRequest to_beast_request() const;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // Room made for this many fields when the head starts (a client's request has a handful).
  static constexpr std::size_t kFieldsAtOnce = 12;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  http::Headers fields_;
  // Where the first Connection and Expect fields are in `fields_` (kNone: there is none).
  std::size_t connection_ = kNone;
  std::size_t expect_ = kNone;
  std::string body_;
};

}  // namespace lumivane::web::transport

/*
 * Builds requests and responses in memory and decodes the text parts of a URL. Request::make
 * splits a target at the first "?" and wraps the given body as a BodySource, so code that reads
 * bodies through that interface needs no connection. The Response factories each fill a fresh
 * value and set at most one of body, shared_body and stream. parse_query cuts a query into pairs
 * first and then runs percent_decode on both halves, which keeps encoded separators inside names
 * and values.
 */
#include "web/message.hpp"

namespace lumivane::web {

namespace {

class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string data) : data_(std::move(data)) {}
  // Copies data_ out instead of moving it, so a second call with the same limit gives the same
  // outcome. A body of exactly limit bytes is accepted.
  boost::asio::awaitable<BodyRead> read(std::size_t limit) override {
    BodyRead r;
    if (data_.size() > limit)
      r.rejection = Rejection{413, std::string(kBodyLimitText)};
    else
      r.data = data_;
    co_return r;
  }

 private:
  std::string data_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::shared_ptr<BodySource> fixed_body(std::string data) { return std::make_shared<FixedBody>(std::move(data)); }

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Request Request::make(std::string method, std::string target, Headers headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  // Without a "?", q is npos and substr takes the whole target; query then stays empty.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  r.peer = SocketAddr::v4({127, 0, 0, 1}, 50000);
  r.body = fixed_body(std::move(body));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::json(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::json(int status, std::shared_ptr<const std::string> json_text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.shared_body = std::move(json_text);
  return r;
}

Response Response::streaming(int status, std::string content_type, BodyProducer producer) {
  Response r;
  r.status = status;
  // A streamed answer gathers a few more on its way out (caching, the page and origin rules).
  r.headers.reserve(8);
  r.headers.set("Content-Type", std::move(content_type));
  r.stream = std::move(producer);
  return r;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s: for "%2e" at i = 0 the test is 2 < 3, while "%2" fails it and
    // is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The rest is taken before the empty part is skipped, so "a=1&&b" still moves on and gives a
    // with "1" and b with an empty value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the value "b=c".
    auto eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

}  // namespace lumivane::web

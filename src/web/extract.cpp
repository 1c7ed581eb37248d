#include "web/extract.hpp"

namespace lumivane::web {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower_ascii(trim(essence.substr(0, slash)));
  std::string subtype = lower_ascii(trim(essence.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.ends_with("+json");
}

Rejection missing_json_content_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_rejection(const json::ReadError& e) {
  if (e.category == json::Category::Data)
    return {422, "Failed to deserialize the JSON body into the target type: " + e.detail()};
  return {400, "Failed to parse the request body as JSON: " + e.detail()};
}

boost::asio::awaitable<BodyRead> read_body(const Request& req, std::size_t limit) {
  if (!req.body) co_return BodyRead{};
  std::shared_ptr<BodySource> source = req.body;
  co_return co_await source->read(limit);
}

Rejection query_rejection(std::string_view message) {
  return Rejection{400, std::string(kQueryRejectionPrefix) + std::string(message)};
}

}  // namespace lumivane::web

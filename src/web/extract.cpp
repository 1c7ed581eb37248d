#include "web/extract.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace lumivane::web {

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = support::trim_ows(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = support::to_lower_ascii(support::trim_ows(essence.substr(0, slash)));
  std::string subtype = support::to_lower_ascii(support::trim_ows(essence.substr(slash + 1)));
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

std::optional<Rejection> read_query(std::string_view query, const json::Record& record, void* out) {
  nlohmann::json obj = nlohmann::json::object();
  std::set<std::string_view> known;
  for (const auto& f : record.fields) known.insert(f.key);
  for (auto& [name, value] : parse_query(query)) {
    if (known.count(name) && obj.contains(name)) return query_rejection("duplicate field `" + name + "`");
    obj[name] = value;
  }
  try {
    auto source = json::make_value_source(obj);
    json::read_record(*source, record, out);
  } catch (const json::ReadError& e) {
    return query_rejection(e.message);
  }
  return std::nullopt;
}

}  // namespace lumivane::web

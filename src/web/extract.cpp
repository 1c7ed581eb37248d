#include "web/extract.hpp"

namespace lumivane::web {

boost::asio::awaitable<BodyRead> read_body(const Request& req, std::size_t limit) {
  if (!req.body) co_return BodyRead{};
  std::shared_ptr<BodySource> source = req.body;
  co_return co_await source->read(limit);
}

json::Rejection query_rejection(std::string_view message) {
  return json::Rejection{400, std::string(kQueryRejectionPrefix) + std::string(message)};
}

}  // namespace lumivane::web

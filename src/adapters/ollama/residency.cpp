/*
 * Decides whether a model has left a server's memory by polling its process list. Each pass sends
 * one request, parses the body and searches it by name, until the model is gone or the time runs
 * out.
 */
#include "adapters/ollama/residency.hpp"

#include <nlohmann/json.hpp>

#include "json/access.hpp"

namespace lumivane::adapters::ollama::residency {

http::Client http(std::optional<std::string_view> token, const Limits& limits) {
  return make_client(limits.residency_check, bearer_headers(token));
}

bool ps_lists_model(const nlohmann::json& body, std::string_view model) {
  const auto names_it = [&](const nlohmann::json& entry, std::string_view key) {
    const std::string* name = json::string_member(entry, key);
    return name != nullptr && ollama::same_model_name(*name, model);
  };
  // An entry matches by either key, so "llama3" finds a listed "LLAMA3:latest" under "name" or
  // "model".
  for (const nlohmann::json& entry : json::elements_of(json::member(body, "models"))) {
    if (names_it(entry, "name") || names_it(entry, "model")) return true;
  }
  return false;
}

boost::asio::awaitable<bool> is_resident(Server server, std::string model) {
  const http::Client client = http(server.token, server.limits);
  http::Request request;
  request.url = server.base_url + "/api/ps";
  auto answer = co_await client.send(std::move(request));
  // A failed request proves nothing about the model, so it counts as still loaded, as does an
  // unparsable body; the wait then goes on.
  if (!answer) co_return true;
  const nlohmann::json body = json::parse_payload(answer->body);
  if (body.is_discarded()) co_return true;
  co_return ps_lists_model(body, model);
}

boost::asio::awaitable<support::Result<void>> wait_until_unloaded(Server server, std::string model,
                                                                  runtime::Clock& clock) {
  const auto deadline = clock.now() + server.limits.unload_wait;
  for (;;) {
    const bool resident = co_await is_resident(server, model);
    if (!resident) co_return support::Result<void>{};
    // Tested after the check, so even a zero wait asks once, and a model gone by the last poll
    // still succeeds.
    if (clock.now() >= deadline) co_return support::fail(std::string(kStillLoadedNotice));
    co_await clock.sleep(server.limits.unload_poll_gap);
  }
}

}  // namespace lumivane::adapters::ollama::residency

#include "api/settings_routes.hpp"

#include <utility>

#include "adapters/custom/custom.hpp"
#include "api/routes.hpp"
#include "json/writer.hpp"
#include "providers/discovery.hpp"
#include "providers/refresh.hpp"
#include "state/app_state.hpp"
#include "web/extract.hpp"

namespace lumivane::api::routes {

const json::Record& TestCustomProviderRequest::json_record() {
  using json::Presence;
  static const json::Record r = json::record<TestCustomProviderRequest>(
      "TestCustomProviderRequest",
      {
          json::field<&TestCustomProviderRequest::url>("url"),
          json::field<&TestCustomProviderRequest::token>("token", Presence::Optional),
          json::field<&TestCustomProviderRequest::api_type>("api_type", Presence::Optional),
      });
  return r;
}

config::Settings settings_for_peer(config::Settings settings, const web::SocketAddr& peer) {
  if (peer.is_loopback()) return settings;
  settings.lmstudio_token.reset();
  for (auto& provider : settings.custom_providers) provider.token.reset();
  return settings;
}

config::Settings restore_redacted_tokens(config::Settings incoming, const config::Settings& live,
                                         const web::SocketAddr& peer) {
  if (peer.is_loopback()) return incoming;
  if (!incoming.lmstudio_token) incoming.lmstudio_token = live.lmstudio_token;
  for (auto& provider : incoming.custom_providers) {
    if (provider.token) continue;
    for (const auto& stored : live.custom_providers) {
      if (stored.id == provider.id) {
        provider.token = stored.token;
        break;
      }
    }
  }
  return incoming;
}

// Certificates are not built yet: nothing to regenerate or trust.
void regenerate_and_trust_certificate(const std::vector<std::string>&) {}
void ensure_and_trust_certificate(const std::vector<std::string>&) {}

boost::asio::awaitable<web::Response> get_settings(state::SharedState state, web::Request req) {
  const config::Settings visible = settings_for_peer(state->settings.live(), req.peer);
  co_return web::Response::json(200, config::settings_to_json(visible));
}

boost::asio::awaitable<web::Response> update_settings(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<config::Settings>(req);
  if (!body) co_return std::move(body.rejection);
  const config::Settings& live = state->settings.live();
  // A peer off this machine only ever saw redacted tokens: its nulls keep the stored ones.
  config::Settings incoming = restore_redacted_tokens(std::move(*body), live, req.peer);
  const bool lan_was_on = live.serve_on_lan;

  state::SettingsStore::Saved stored = co_await state->settings.save(std::move(incoming));
  if (!stored) co_return web::Response::text(500, std::move(stored).error());
  config::Settings saved = std::move(*stored);

  if (saved.serve_on_lan && !lan_was_on && saved.tls_enabled) {
    regenerate_and_trust_certificate(api::network::cert_hostnames(saved));
  }
  state->configured_port.store(saved.server_port);
  co_await refresh_now(state);
  co_return web::Response::json(200, config::settings_to_json(settings_for_peer(std::move(saved), req.peer)));
}

boost::asio::awaitable<web::Response> complete_setup(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<config::Settings>(req);
  if (!body) co_return std::move(body.rejection);
  config::Settings record = restore_redacted_tokens(std::move(*body), state->settings.live(), req.peer);
  record.setup_complete = true;
  if (record.tls_enabled) ensure_and_trust_certificate(api::network::cert_hostnames(record));

  state::SettingsStore::Saved stored = co_await state->settings.save(std::move(record));
  if (!stored) co_return web::Response::text(500, std::move(stored).error());
  config::Settings saved = std::move(*stored);
  co_await refresh_now(state);
  co_return web::Response::json(200, config::settings_to_json(settings_for_peer(std::move(saved), req.peer)));
}

boost::asio::awaitable<web::Response> discover_providers(state::SharedState state, web::Request req) {
  const config::Settings& live = state->settings.live();
  http::Client client = providers::discovery::discovery_client();
  providers::discovery::DiscoveryResult found = co_await providers::discovery::discover_providers_with_hints(
      std::move(client), live.ollama_url, live.lmstudio_url);
  co_return web::Response::json(200, json::to_json(found));
}

boost::asio::awaitable<web::Response> test_providers(state::SharedState state, web::Request req) {
  providers::ProviderTest result = co_await providers::test_providers(state->settings.live());
  co_return web::Response::json(200, json::to_json(result));
}

boost::asio::awaitable<web::Response> test_custom_provider(web::Request req) {
  auto body = co_await web::json_body<TestCustomProviderRequest>(req);
  if (!body) co_return std::move(body.rejection);
  TestCustomProviderRequest request = std::move(*body);
  adapters::custom::CustomProbe probe = co_await adapters::custom::probe_custom_provider(
      std::move(request.url), std::move(request.token), request.api_type);
  co_return web::Response::json(200, json::to_json(probe));
}

boost::asio::awaitable<web::Response> network_info(api::network::LanIpSource lan_ip, state::SharedState state,
                                                   web::Request req) {
  const config::Settings& live = state->settings.live();
  const auto port = static_cast<std::uint16_t>(state->bound_port.load());
  api::network::NetworkInfo info =
      lan_ip ? api::network::build_network_info(live, port, lan_ip) : api::network::build_network_info(live, port);
  co_return web::Response::json(200, json::to_json(info));
}

}  // namespace lumivane::api::routes

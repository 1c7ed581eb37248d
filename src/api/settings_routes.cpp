/*
 * Reads and saves the settings, and answers the provider and network checks. sees_provider_tokens
 * decides whether a caller may see tokens; settings_for_caller then strips them from answers, and
 * restore_redacted_tokens puts stored ones back into a body that came without them. Both saving
 * routes parse, restore against the live settings, save, refresh the providers and answer with the
 * saved copy as this caller may see it. Their certificate work differs in place: update_settings
 * does it within the save, complete_setup before it.
 */
#include "api/settings_routes.hpp"

#include <utility>

#include "adapters/custom/custom.hpp"
#include "api/auth.hpp"
#include "api/routes.hpp"
#include "config/settings_file.hpp"
#include "json/writer.hpp"
#include "providers/discovery.hpp"
#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"
#include "tls/certs.hpp"
#include "web/extract.hpp"

namespace lumivane::api::routes {

// Built on the first call and shared afterwards. A body may leave out token and api_type, but url
// is not marked optional.
const json::Record& TestCustomProviderRequest::json_record() {
  using json::Presence;
  // A body that is not a JSON object is refused, array form included.
  static const json::Record r = json::object_only(json::record<TestCustomProviderRequest>(
      "TestCustomProviderRequest",
      {
          json::field<&TestCustomProviderRequest::url>("url"),
          json::field<&TestCustomProviderRequest::token>("token", Presence::Optional),
          json::field<&TestCustomProviderRequest::api_type>("api_type", Presence::Optional),
      }));
  return r;
}

// Both tests are needed: a browser on this machine is a loopback peer even when the page behind
// the request is foreign.
bool sees_provider_tokens(const web::Request& req, const state::AppState& state) {
  return req.peer.is_loopback() && !auth::foreign_page(req, state);
}

// Works on its own copy, so the live settings keep their tokens. Addresses and ids stay in the
// answer, since restore_redacted_tokens matches on them when the settings come back.
config::Settings settings_for_caller(config::Settings settings, bool sees_tokens) {
  if (sees_tokens) return settings;
  settings.lmstudio_token.reset();
  for (auto& provider : settings.custom_providers) provider.token.reset();
  return settings;
}

// A null token has two meanings. From a caller who sees tokens it is a deliberate removal and is
// kept; from one who does not, it may just be the redacted value sent back, so the stored token is
// restored if the address still matches. A token that was sent wins in either case.
config::Settings restore_redacted_tokens(config::Settings incoming, const config::Settings& live, bool sees_tokens) {
  if (sees_tokens) return incoming;
  // Addresses are compared in normalized form, so a different spelling alone does not lose the
  // token. A really changed address must not inherit the token of the old one.
  if (!incoming.lmstudio_token &&
      config::normalize_base_url(incoming.lmstudio_url) == config::normalize_base_url(live.lmstudio_url)) {
    incoming.lmstudio_token = live.lmstudio_token;
  }
  // With id "a", address U and token T stored, an incoming "a" at U without a token gets T; "a" at
  // another address, or a new id "b" at U, stays without one.
  for (auto& provider : incoming.custom_providers) {
    if (provider.token) continue;
    for (const auto& stored : live.custom_providers) {
      if (stored.id == provider.id) {
        if (config::normalize_base_url(stored.url) == config::normalize_base_url(provider.url))
          provider.token = stored.token;
        // The first stored provider with this id decides, even when its address differs; later
        // duplicates are not tried.
        break;
      }
    }
  }
  return incoming;
}

namespace {

void log_certificate_failure(const std::string& error) {
  support::log_warn("lumivane::server", "certificate work during a settings save failed: " + error);
}

void trust_or_log() {
  if (support::Result<void> trusted = tls::trust_cert(); !trusted) log_certificate_failure(trusted.error());
}

}  // namespace

// Both functions return nothing and only log a failed step, so a caller cannot tell whether the
// work succeeded. Without a certificate pair the trust step is skipped.
CertificateWork certificate_work() {
  CertificateWork work;
  work.regenerate_and_trust = [](const config::Settings& settings) {
    support::Result<tls::PemPair> made = tls::regenerate_cert(api::network::cert_hostnames(settings));
    if (!made) return log_certificate_failure(made.error());
    trust_or_log();
  };
  work.ensure_and_trust = [](const config::Settings& settings) {
    support::Result<tls::PemPair> made = tls::ensure_cert(api::network::cert_hostnames(settings));
    if (!made) return log_certificate_failure(made.error());
    trust_or_log();
  };
  return work;
}

boost::asio::awaitable<web::Response> get_settings(state::SharedState state, web::Request req) {
  const config::Settings visible = settings_for_caller(state->settings.live(), sees_provider_tokens(req, *state));
  co_return web::Response::json(200, config::settings_to_json(visible));
}

boost::asio::awaitable<web::Response> update_settings(CertificateWork certificates, state::SharedState state,
                                                      web::Request req) {
  auto body = co_await web::json_body<config::Settings>(req);
  if (!body) co_return std::move(body.rejection);
  // A peer off this machine (or a foreign page) only ever saw redacted tokens: its nulls keep
  // the stored ones where the address they belong to is unchanged.
  const bool sees_tokens = sees_provider_tokens(req, *state);
  config::Settings incoming = restore_redacted_tokens(std::move(*body), state->settings.live(), sees_tokens);

  // Within the save's turn, after the file write and before the saved copy goes live: a
  // new certificate when LAN serving has just been turned on with TLS on (its names now
  // include the LAN address). Certificate failures do not stop the save.
  state::SettingsStore::AfterWrite remake_certificate = [work = std::move(certificates.regenerate_and_trust)](
                                                            const config::Settings& previous,
                                                            const config::Settings& saved) {
    // Going from serve_on_lan false to true with TLS on runs the work; true to true does not. The
    // test of work comes first because calling an empty std::function throws.
    if (work && saved.serve_on_lan && !previous.serve_on_lan && saved.tls_enabled) work(saved);
  };
  state::SettingsStore::Saved stored =
      co_await state->settings.save(std::move(incoming), std::move(remake_certificate));
  if (!stored) co_return web::Response::text(500, std::move(stored).error());
  config::Settings saved = std::move(*stored);

  // Reached only after a successful save, so a failed one leaves the configured port as it was.
  state->configured_port.store(saved.server_port);
  // Awaited before answering, so the refresh attempt is over when the client gets its reply.
  co_await refresh_now(state);
  co_return web::Response::json(200, config::settings_to_json(settings_for_caller(std::move(saved), sees_tokens)));
}

boost::asio::awaitable<web::Response> complete_setup(CertificateWork certificates, state::SharedState state,
                                                     web::Request req) {
  auto body = co_await web::json_body<config::Settings>(req);
  if (!body) co_return std::move(body.rejection);
  const bool sees_tokens = sees_provider_tokens(req, *state);
  config::Settings record = restore_redacted_tokens(std::move(*body), state->settings.live(), sees_tokens);
  // Set whatever the body says: completing the setup is what this route records.
  record.setup_complete = true;
  if (record.tls_enabled && certificates.ensure_and_trust) {
    // The existing certificate is kept; the work (files and the trust tool) runs off the loop.
    auto ensure = [work = std::move(certificates.ensure_and_trust), record] { work(record); };
    // The save waits for this work, which uses its own copy of the record because the original is
    // moved into the save below.
    co_await runtime::spawn_blocking(std::move(ensure));
  }

  state::SettingsStore::Saved stored = co_await state->settings.save(std::move(record));
  if (!stored) co_return web::Response::text(500, std::move(stored).error());
  config::Settings saved = std::move(*stored);
  co_await refresh_now(state);
  co_return web::Response::json(200, config::settings_to_json(settings_for_caller(std::move(saved), sees_tokens)));
}

boost::asio::awaitable<web::Response> discover_providers(state::SharedState state, web::Request req) {
  const config::Settings& live = state->settings.live();
  http::Client client = providers::discovery::discovery_client();
  providers::discovery::DiscoveryResult found = co_await providers::discovery::discover_providers_with_hints(
      std::move(client), live.ollama_url, live.lmstudio_url);
  co_return web::Response::json(200, json::to_json(found));
}

boost::asio::awaitable<web::Response> test_providers(state::SharedState state, web::Request req) {
  providers::ProviderTest result = co_await providers::test_providers(providers::provider_set(*state), state->settings.live());
  co_return web::Response::json(200, json::to_json(result));
}

// Needs no state: address and token come from the body, so a provider can be tried before it is
// saved.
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
  // The port really bound, not the one in the settings: if server_port is 8000 but was taken at
  // start and 8001 was bound, 8001 is reported. A newly saved server_port does not change it
  // either.
  const auto port = static_cast<std::uint16_t>(state->bound_port.load());
  api::network::NetworkInfo info =
      lan_ip ? api::network::build_network_info(live, port, lan_ip) : api::network::build_network_info(live, port);
  co_return web::Response::json(200, json::to_json(info));
}

}  // namespace lumivane::api::routes

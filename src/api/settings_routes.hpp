#pragma once
// The settings, setup, provider-check and network handlers of the management router
// (routes::router() mounts them).
//
// Saving routes write the settings file and make the saved copy live, but never rebind the
// listener: port, LAN and TLS changes take effect at the next start.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/network.hpp"
#include "config/settings.hpp"
#include "json/reader.hpp"
#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::api::routes {

// Body of POST /api/providers/test-custom: an address, token and API kind not saved yet.
struct TestCustomProviderRequest {
  std::string url;
  std::optional<std::string> token;
  config::CustomApiType api_type = config::CustomApiType::Auto;
  static const json::Record& json_record();
};

// Whether the caller sees the provider tokens: a loopback peer that is not a foreign page
// (auth::foreign_page). Everyone else is treated as a peer off this machine.
bool sees_provider_tokens(const web::Request& req, const state::AppState& state);
// The settings as a caller may see them: for one that does not see provider tokens the LM
// Studio token and every custom provider's token are blanked (null); the API token stays.
config::Settings settings_for_caller(config::Settings settings, bool sees_tokens);
// Settings sent by a caller that does not see provider tokens carry the tokens it was shown
// (null). A token follows its address: a null `lmstudio_token` keeps the stored one only while
// `lmstudio_url` is unchanged (after normalising), and a custom provider's null token keeps
// the stored one only for an entry with the same id and the same url. Anything else holds
// the null, so a changed address never receives the old secret.
config::Settings restore_redacted_tokens(config::Settings incoming, const config::Settings& live, bool sees_tokens);

// The certificate work of the saving routes, given the settings the certificate is for. It
// runs on the blocking pool; failures are logged and never stop a save.
struct CertificateWork {
  // A new pair for the settings' host names, then trusted for the user.
  std::function<void(const config::Settings&)> regenerate_and_trust;
  // The existing pair kept (a new one written when there is none or it does not match), then trusted.
  std::function<void(const config::Settings&)> ensure_and_trust;
};
// The real work: tls::regenerate_cert / tls::ensure_cert over api::network::cert_hostnames,
// then tls::trust_cert.
CertificateWork certificate_work();

// GET /api/settings: the live settings, redacted by settings_for_peer.
boost::asio::awaitable<web::Response> get_settings(state::SharedState state, web::Request req);

// PUT /api/settings (body Settings): saves the record and makes the saved (normalised) copy
// live, stores its server_port in configured_port, refreshes every provider (refresh_now)
// and answers the saved copy; when LAN serving has just been turned on with TLS on, the
// certificate is remade for the new host names first. A failed save answers 500 with its
// text and changes nothing else.
boost::asio::awaitable<web::Response> update_settings(CertificateWork certificates, state::SharedState state,
                                                      web::Request req);

// POST /api/setup/complete (body Settings): the same save with setup_complete forced to true
// (and, with TLS on, the certificate made sure of); configured_port is left alone.
boost::asio::awaitable<web::Response> complete_setup(CertificateWork certificates, state::SharedState state,
                                                     web::Request req);

// GET /api/providers/discover: Ollama and LM Studio looked for at the configured addresses
// and the usual local ones; what is found is only reported, never saved.
boost::asio::awaitable<web::Response> discover_providers(state::SharedState state, web::Request req);

// POST /api/providers/test (no body): both built-in providers asked now, up to 3 attempts
// each; {"lmstudio":status,"ollama":status}. Stores and publishes nothing.
boost::asio::awaitable<web::Response> test_providers(state::SharedState state, web::Request req);

// POST /api/providers/test-custom (body TestCustomProviderRequest):
// {"connected","error","model_count"}. Uses no shared state.
boost::asio::awaitable<web::Response> test_custom_provider(web::Request req);

// GET /api/network: build_network_info over the live settings and the bound port, with the
// LAN address from `lan_ip` (api::network::local_lan_ip when null).
boost::asio::awaitable<web::Response> network_info(api::network::LanIpSource lan_ip, state::SharedState state,
                                                   web::Request req);

}  // namespace lumivane::api::routes

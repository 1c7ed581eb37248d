/*
 * Decides for each request whether the wrapped handler runs. gate asks allows first, which accepts
 * a local caller or a matching bearer token, and then json_or_same_origin, which still applies to
 * a request the token let in. foreign_page feeds both checks, so they agree on what counts as an
 * outside page. Token and public host name are read from the live settings per request, with no
 * copy kept here.
 */
#include "api/auth.hpp"

#include <arpa/inet.h>

#include <string>

#include "api/cors.hpp"
#include "support/text.hpp"

namespace lumivane::api::auth {

namespace {

bool all_digits(std::string_view s) {
  // The loop alone would accept an empty string, and "localhost:" would then pass as a host with a
  // port.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The media type of a Content-Type value, parameters and surrounding blanks left out.
std::string_view media_type(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" becomes "application/json".
  return support::trim_ows(value.substr(0, value.find(';')));
}

}  // namespace

bool host_is_local(std::string_view host, std::string_view public_hostname) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" rest is ":8080" and its digits are checked; "[::1]" leaves it empty, and
    // "[::1]x" is refused.
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    std::string inner(host.substr(1, close - 1));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return false;
    // Comparing the parsed bytes accepts each spelling of the address, such as 0:0:0:0:0:0:0:1.
    for (int i = 0; i < 15; ++i)
      if (bytes[i] != 0) return false;
    return bytes[15] == 1;
  }
  // An IPv6 address needs its brackets: a bare "::1" is cut to ":" here and matches none of the
  // fixed names.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  const std::string name = support::to_lower_ascii(host);
  if (name.empty()) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == 127;
  if (name == "localhost" || name.ends_with(".localhost") || name == kAppLocalHostname) return true;
  return !public_hostname.empty() && support::iequals_ascii(name, public_hostname);
}

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
  if (token.empty() || authorization.empty()) return false;
  for (unsigned char c : authorization)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  constexpr std::string_view kScheme = "Bearer ";
  // Equal sizes keep both loops below within bounds; a 5-character token needs a value of 12.
  if (authorization.size() != kScheme.size() + token.size()) return false;
  // A bit once set in diff stays set, so it ends at 0 only if each byte matched, and no loop stops
  // at the first mismatch.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kScheme.size(); ++i) diff |= static_cast<unsigned char>(authorization[i] ^ kScheme[i]);
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(authorization[kScheme.size() + i] ^ token[i]);
  return diff == 0;
}

bool foreign_page(const web::Request& req, const state::AppState& state) {
  const std::optional<std::string_view> origin = req.header("origin");
  if (!origin) return false;
  if (is_management_path(req.path)) return !origin_is_own(*origin, state);
  return !origin_is_local(*origin, state.settings.live().public_hostname);
}

bool allows(const web::Request& req, const state::AppState& state) {
  if (req.path == kOpenPath) return true;
  // A page or program of this machine, not a web page that merely runs here.
  const config::Settings& live = state.settings.live();
  // A missing Host becomes "", which host_is_local refuses. Failing this test is not yet a
  // refusal: the token below can still admit the caller.
  if (req.peer.is_loopback() && host_is_local(req.header("host").value_or(""), live.public_hostname) &&
      !foreign_page(req, state))
    return true;
  const std::string& api_token = live.api_token;
  if (api_token.empty()) return false;
  auto authorization = req.header("authorization");
  if (!authorization) return false;
  return bearer_token_matches(*authorization, api_token);
}

bool json_or_same_origin(const web::Request& req, const state::AppState& state) {
  // The content type matters only when all three conditions hold; a request without the header is
  // then refused as well.
  if (safe_method(req.method) || !is_management_path(req.path) || !foreign_page(req, state)) return true;
  const std::optional<std::string_view> type = req.header("content-type");
  return type && support::iequals_ascii(media_type(*type), "application/json");
}

// A plain function: a request it lets through goes on with the next handler's own awaitable.
boost::asio::awaitable<web::Response> gate(const state::SharedState& state, web::Request&& request,
                                           const web::Next& next) {
  if (request.path != kOpenPath) {
    if (!allows(request, *state)) return web::answered(web::Response::empty(401));
    if (!json_or_same_origin(request, *state))
      return web::answered(web::Response::text(415, std::string(kJsonOnlyText)));
  }
  // The request is moved only now, after both checks have read it.
  return (*next)(std::move(request));
}

web::Layer gate_layer(state::SharedState state) {
  return [state](web::Handler inner) -> web::Handler {
    // Shared ownership lets copies of the returned handler use one inner handler.
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [state, next](web::Request&& req) { return gate(state, std::move(req), next); };
  };
}

}  // namespace lumivane::api::auth

/*
 * Turns the model text of a request into an upstream route and builds the URLs, requests and JSON
 * bodies sent along it. resolve_route feeds the live settings and the provider snapshot to
 * resolve_with, which picks a provider and a model name, canonicalizes the name and asks
 * provider_endpoint for the base URL and headers. A RouteFailure from any of these steps is
 * returned at once in place of a route. json_post and the endpoints helpers then work from the
 * finished route, and model_ids reads a model listing back. The only state kept here is the client
 * that http_client builds on first use.
 */
#include "gateway/routing.hpp"

#include <utility>

#include "adapters/custom/custom.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/ollama/ollama.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "providers/provider_set.hpp"
#include "state/overlay.hpp"
#include "support/text.hpp"

namespace lumivane::gateway::routing {
namespace {

// Each prefix includes its slash, so a bare "ollama" matches none of them and goes through the
// map, the listed models and the default provider.
constexpr std::string_view kOllamaPrefix = "ollama/";
constexpr std::string_view kLmStudioPrefix = "lmstudio/";
constexpr std::string_view kCustomForm = "custom/";

// The first provider with the id wins. The pointer refers into settings.custom_providers and is
// valid only as long as that list is unchanged.
const config::CustomProvider* find_custom(const config::Settings& settings, std::string_view id) {
  for (const auto& p : settings.custom_providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

RouteFailure failure(int status, std::string message) { return RouteFailure{status, std::move(message)}; }

}  // namespace

http::Headers custom_auth(const std::optional<std::string>& token) {
  // Trimming serves the blank test alone; the token itself is sent untrimmed.
  if (!token || support::trim_unicode(*token).empty()) return {};
  return adapters::ollama::authorization_header("Bearer " + *token);
}

EndpointOutcome provider_endpoint(const config::Settings& settings, const providers::ProviderRef& ref) {
  switch (ref.kind) {
    case providers::ProviderKind::Ollama:
      if (!settings.ollama_enabled) return failure(502, std::string(providers::kOllamaDisabled));
      return Endpoint{adapters::custom::trim_trailing_slashes(settings.ollama_url), {}};
    case providers::ProviderKind::LmStudio:
      if (!settings.lmstudio_enabled) return failure(502, std::string(providers::kLmStudioDisabled));
      return Endpoint{adapters::custom::trim_trailing_slashes(settings.lmstudio_url),
                      adapters::lmstudio::auth_headers(settings)};
    case providers::ProviderKind::Custom:
      break;
  }

  // A bare id must name a configured provider; "custom:{id}" says which one is missing.
  const config::CustomProvider* provider = find_custom(settings, ref.id);
  // An id that no setting knows is a 400, while a known provider that is switched off is a 502
  // further down.
  if (provider == nullptr && !ref.spelled_custom) return failure(400, "Unknown provider: " + ref.id);
  if (provider == nullptr) return failure(400, "Custom provider not found: " + ref.id);
  if (!provider->enabled) return failure(502, "Custom provider disabled: " + provider->name);
  return Endpoint{adapters::custom::trim_trailing_slashes(provider->url), custom_auth(provider->token)};
}

RouteOutcome resolve_with(const config::Settings& settings, const state::StatusSnapshot& snapshot,
                          std::string_view requested) {
  providers::ProviderRef ref;
  std::string model;

  // An explicit prefix beats the model map, the map beats the listed models, and the default
  // provider comes last. "ollama/llama3:8b" gives the Ollama provider and the model "llama3:8b".
  if (requested.starts_with(kOllamaPrefix)) {
    ref = providers::ProviderRef::ollama();
    model = requested.substr(kOllamaPrefix.size());
  } else if (requested.starts_with(kLmStudioPrefix)) {
    ref = providers::ProviderRef::lmstudio();
    model = requested.substr(kLmStudioPrefix.size());
  } else if (requested.starts_with(kCustomForm)) {
    const std::string_view rest = requested.substr(kCustomForm.size());
    // Only the first slash splits, so a model name may contain more: "custom/abc/org/m" gives the
    // id "abc" and the model "org/m".
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return failure(400, std::string(kCustomFormMessage));
    ref = providers::ProviderRef::custom(std::string(rest.substr(0, slash)));
    ref.spelled_custom = true;
    model = rest.substr(slash + 1);
  } else {
    const std::string key(requested);
    if (auto it = settings.bridge.model_provider_map.find(key); it != settings.bridge.model_provider_map.end()) {
      ref = providers::ProviderRef::of_label(it->second);
      model = key;
    } else {
      const state::ModelRecord* listed = nullptr;
      for (const auto& record : snapshot.models) {
        // The first match wins, and the listed spelling replaces the requested one: "LLAMA3" finds
        // a record "llama3" and goes on as "llama3".
        if (support::ascii_eq_ignore_case(record.name, requested)) {
          listed = &record;
          break;
        }
      }
      if (listed != nullptr) {
        ref = providers::ProviderRef::of_label(listed->provider);
        model = listed->name;
      } else {
        ref = providers::ProviderRef::of_label(settings.bridge.default_provider);
        model = key;
      }
    }
  }

  // Runs after all the branches because the name is canonicalized under the chosen provider's key,
  // and before ref is moved into the route.
  model = state::overlay::canonicalize_model_name(snapshot, ref.key(), model);

  EndpointOutcome endpoint = provider_endpoint(settings, ref);
  if (auto* failed = std::get_if<RouteFailure>(&endpoint)) return std::move(*failed);
  Endpoint& ep = std::get<Endpoint>(endpoint);

  // Custom providers bring their own api_type, which decides the OpenAI root below; the built-in
  // ones use Auto.
  const config::CustomProvider* custom = ref.is_custom() ? find_custom(settings, ref.id) : nullptr;
  const config::CustomApiType api_type = custom != nullptr ? custom->api_type : config::CustomApiType::Auto;

  ResolvedRoute route;
  // Must come before ep.base_url is moved into the route below, or the root would be built from a
  // moved-from string.
  route.openai_root = adapters::custom::openai_root(ep.base_url, api_type);
  route.headers = std::move(ep.headers);
  route.provider = std::move(ref);
  route.model = std::move(model);
  route.base_url = std::move(ep.base_url);
  return route;
}

RouteOutcome resolve_route(const state::AppState& state, std::string_view requested) {
  return resolve_with(state.settings.live(), state.status.provider_snapshot(), requested);
}

http::Client http_client() {
  // Built once, on the first call, under the language's thread-safe initialization of local
  // statics; callers receive a copy.
  static const http::Client client = [] {
    http::ClientOptions options;
    options.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUpstreamSilence);
    return http::Client(std::move(options));
  }();
  return client;
}

http::Request json_post(const ResolvedRoute& route, std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.reserve(route.headers.size() + 1);  // kept by the copy: the field below fits
  request.headers = route.headers;
  // Set after the assignment above, which would otherwise replace it along with the rest of the
  // headers.
  request.headers.set("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

namespace endpoints {

std::string models_url(std::string_view openai_root) { return std::string(openai_root) + "/models"; }
std::string chat_completions_url(std::string_view openai_root) {
  return std::string(openai_root) + "/chat/completions";
}
std::string embeddings_url(std::string_view openai_root) { return std::string(openai_root) + "/embeddings"; }
std::string rerank_url(std::string_view openai_root) { return std::string(openai_root) + "/rerank"; }

std::string body_with_model(nlohmann::json body, std::string_view model) {
  // A null body becomes an object on indexing. Arrays and scalars would throw on a string key, so
  // they are written out unchanged.
  if (body.is_object() || body.is_null()) body["model"] = std::string(model);
  return json::dump(body);
}

std::string body_with_model(const json::event_scan::EventScan& scan, std::string_view model) {
  std::string out;
  // The 16 spare bytes cover the member name with its colon, the quotes around the value and a
  // comma; escapes in the name can still make the string grow.
  out.reserve(scan.text().size() + model.size() + 16);
  out.push_back('{');
  bool placed = false;
  bool first = true;
  auto put_model = [&] {
    if (!std::exchange(first, false)) out.push_back(',');
    out += "\"model\":";
    json::append_escaped(out, model);
    placed = true;
  };
  // Members in ascending key order, as the parsed body is written; `model` takes its place.
  scan.for_each_child(*scan.root(), [&](const json::event_scan::Node& member) {
    const std::string_view key = scan.key(member);
    // With the keys "messages" and "stream", "messages" sorts below "model" and is copied first,
    // then `model` is written just ahead of "stream". The client's own `model` triggers the write
    // and is then skipped.
    if (!placed && key >= std::string_view("model")) put_model();
    if (key == "model") return;
    if (!std::exchange(first, false)) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    scan.write_numbers_as_sent(out, member);
  });
  // Reached when no key sorts at or after "model", as with an empty object, which becomes an
  // object holding just `model`.
  if (!placed) put_model();
  out.push_back('}');
  return out;
}

std::string streaming_chat_body(nlohmann::json body, std::string_view model) {
  // Overwrites what the client sent: a false `stream` turns true, and `stream_options` is replaced
  // whole, not merged.
  if (body.is_object() || body.is_null()) {
    body["stream"] = true;
    body["stream_options"] = nlohmann::json{{"include_usage", true}};
  }
  return body_with_model(std::move(body), model);
}

// Failures give an empty list too, so a caller cannot tell them from a provider that lists no
// models.
std::vector<std::string> model_ids(int status, std::string_view body) {
  std::vector<std::string> ids;
  if (status < 200 || status > 299) return ids;
  const nlohmann::json doc = json::parse_payload(body);
  if (!doc.is_object()) return ids;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return ids;
  ids.reserve(data->size());
  for (const auto& element : *data) {
    const std::string* id = element.is_object() ? json::string_member(element, "id") : nullptr;
    // The placeholder keeps one entry per element: {"id":"a"}, {"id":5} and "x" give "a",
    // "unknown", "unknown".
    ids.push_back(id != nullptr ? *id : std::string("unknown"));
  }
  return ids;
}

}  // namespace endpoints

}  // namespace lumivane::gateway::routing

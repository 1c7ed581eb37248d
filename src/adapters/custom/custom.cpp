/*
 * Works out what kind of server a custom provider's URL leads to and lists its models in the
 * common inventory form. A fixed type settles the Ollama question without a request; the automatic
 * type probes the tags path first. Ollama servers go to the Ollama inventory code, and the others
 * have their OpenAI-style model list read and may then be relabelled as LM Studio. The connection
 * test runs the same listing on a temporary provider and keeps only its status.
 */
#include "adapters/custom/custom.hpp"

#include "adapters/lmstudio/lmstudio.hpp"
#include "config/settings_file.hpp"
#include "http/status.hpp"
#include "json/access.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::adapters::custom {

namespace {

using config::CustomApiType;

http::Request get(std::string url, http::Headers headers) {
  http::Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The provider id is put in front so that equal model names from different providers stay apart:
// provider "p1" with model "qwen:8b" gives "p1:qwen:8b".
state::ModelRecord openai_record(const std::string& provider_id, const std::string& model) {
  state::ModelRecord r;
  r.id = provider_id + ":" + model;
  r.name = model;
  r.provider = provider_id;
  return r;
}

// GET {root}/models on the fetch's client; then the backend kind. The provider is copied:
// the coroutine outlives its caller's expression.
boost::asio::awaitable<Inventory> fetch_openai_list(http::Client c, config::CustomProvider provider, std::string base,
                                                    lmstudio::Limits lmstudio_limits) {
  // Streamed so that a refused list is judged by its status alone (its body is not read),
  // and a 2xx body that breaks off counts as a list without models; one past the answer
  // bound is an error, not an empty list.
  auto answer =
      co_await c.stream(get(openai_root(base, provider.api_type) + "/models", ollama::bearer_headers(provider.token)));
  if (!answer) co_return not_connected(std::move(answer).error().text, true);
  if (!answer->is_success()) co_return not_connected("HTTP " + http::status_text(answer->status()), true);
  auto text = co_await answer->read_all();
  if (!text && text.error().is_too_large()) co_return not_connected(std::move(text).error().text, true);

  Inventory inv;
  // Decoded lossily, as every provider text: one bad byte in a name must not hide the list.
  const nlohmann::json body = text ? json::parse_payload(support::utf8_lossy(*text)) : nlohmann::json();
  // An entry without a string id is skipped, so the model count taken below can be smaller than
  // the server's list.
  for (const nlohmann::json& element : json::elements_of(json::member(body, "data"))) {
    if (const std::string* id = json::string_member(element, "id"))
      inv.models.push_back(openai_record(provider.id, *id));
  }
  std::string backend = "openai";
  // This second request only picks the backend label; the models are already collected and stay
  // the same whatever it answers. It gets the base URL, without the "/v1" that the list request
  // used.
  if (provider.api_type != CustomApiType::AsIs) {
    const bool is_lmstudio = co_await lmstudio::is_lmstudio_at(base, provider.token, lmstudio_limits);
    if (is_lmstudio) backend = "lmstudio";
  }
  inv.status.connected = true;
  inv.status.model_count = inv.models.size();
  inv.status.enabled = true;
  inv.status.backend = std::move(backend);
  co_return inv;
}

}  // namespace

std::string trim_trailing_slashes(std::string_view url) { return std::string(support::trim_trailing(url, '/')); }

std::string openai_root(std::string_view url, config::CustomApiType api_type) {
  // Trimming first keeps a doubled slash out of the joined path: a URL ending in "/api//" ends in
  // "/api/v1", or in "/api" for the as-is type.
  std::string root = trim_trailing_slashes(url);
  if (api_type != CustomApiType::AsIs) root += "/v1";
  return root;
}

http::Client fetch_client(const Limits& limits) { return make_client(limits.fetch); }

http::Client detection_client(std::optional<std::string_view> token, const Limits& limits) {
  return ollama::client(token, limits.ollama);
}

// An empty result means the type alone cannot tell and the server has to be asked; callers must
// not read it as no.
std::optional<bool> custom_known_ollama(CustomApiType api_type) noexcept {
  switch (api_type) {
    case CustomApiType::Ollama:
      return true;
    case CustomApiType::Openai:
    case CustomApiType::AsIs:
      return false;
    case CustomApiType::Auto:
      break;
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> custom_is_ollama(config::CustomProvider provider, Limits limits) {
  if (const std::optional<bool> known = custom_known_ollama(provider.api_type)) co_return *known;
  const http::Client c = detection_client(provider.token, limits);
  // No headers are set here because the token was already given to the client; the listing's probe
  // does the reverse and carries the token itself.
  http::Request probe = get(trim_trailing_slashes(provider.url) + "/api/tags", {});
  auto streamed = co_await c.stream(std::move(probe));
  // A failed request is answered with no, whatever the reason, so callers cannot tell an
  // unreachable server from one of another kind.
  if (!streamed) co_return false;
  co_return co_await ollama::is_ollama_tags_response(std::move(*streamed));
}

boost::asio::awaitable<Inventory> fetch_custom_provider(config::CustomProvider provider, Limits limits,
                                                        ollama::ShowCache* cache) {
  const std::string base = trim_trailing_slashes(provider.url);
  const http::Client c = fetch_client(limits);

  // For the fixed types this line is the whole decision; only the automatic type can change it
  // below.
  bool is_ollama = provider.api_type == CustomApiType::Ollama;
  if (provider.api_type == CustomApiType::Auto) {
    http::Request probe = get(base + "/api/tags", ollama::bearer_headers(provider.token));
    // The probe has its own time limit, apart from the client's settings, since a second request
    // may still follow it.
    probe.timeout = limits.auto_probe;
    auto streamed = co_await c.stream(std::move(probe));
    // A server that refuses the connection or stays silent would do the same for the next request,
    // so the listing ends here. Any other failure leaves is_ollama false and falls through to the
    // OpenAI list, which then reports its own result.
    if (!streamed && (streamed.error().is_connect() || streamed.error().is_timeout()))
      co_return not_connected(streamed.error().text, true);
    if (streamed) is_ollama = co_await ollama::is_ollama_tags_response(std::move(*streamed));
  }
  // This path builds its own server description from the Ollama limits and does not use the client
  // made above; the cache pointer is handed on as received.
  if (is_ollama) {
    ollama::Server server{base, provider.token, limits.ollama};
    co_return co_await ollama::inventory(std::move(server), provider.id, true, cache);
  }
  co_return co_await fetch_openai_list(c, provider, base, limits.lmstudio);
}

const json::Record& CustomProbe::json_record() {
  // Built once, on the first call, and shared afterwards; the language makes that first
  // initialisation thread-safe.
  static const json::Record r =
      json::record<CustomProbe>("CustomProbe", {
                                                   json::field<&CustomProbe::connected>("connected"),
                                                   json::field<&CustomProbe::error>("error", json::Presence::Optional),
                                                   json::field<&CustomProbe::model_count>("model_count"),
                                               });
  return r;
}

boost::asio::awaitable<CustomProbe> probe_custom_provider(std::string url, std::optional<std::string> token,
                                                          config::CustomApiType api_type) {
  config::CustomProvider transient;
  // The URL is normalised as a setting before use, because it comes straight from the caller and
  // not from a stored entry.
  transient.url = config::normalize_base_url(url);
  transient.token = std::move(token);
  transient.enabled = true;
  transient.api_type = api_type;
  // The provider has no id set, which would shape the model records, but those are dropped: only
  // three status fields leave this function. A failed connection is therefore a normal result with
  // its error text.
  const Inventory inv = co_await fetch_custom_provider(transient);
  co_return CustomProbe{inv.status.connected, inv.status.error, inv.status.model_count};
}

}  // namespace lumivane::adapters::custom

/*
 * Turns a configured address into a found server in stages. The candidate functions build an
 * ordered list of base addresses, first_answering runs one provider's probe over that list and
 * keeps the earliest hit, and the discover functions join the results of the two providers. The
 * outcome then goes to the JSON codecs at the end or to apply_discovery_to_settings, which writes
 * it back into the settings. Base addresses are kept without trailing slashes because both the
 * joining of paths and the comparison with the defaults depend on it.
 */
#include "providers/discovery.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/ollama/ollama.hpp"
#include "config/settings.hpp"
#include "json/access.hpp"
#include "runtime/when_all.hpp"
#include "support/text.hpp"

namespace lumivane::providers::discovery {

namespace asio = boost::asio;

namespace {

std::string without_trailing_slashes(std::string_view s) { return std::string(support::trim_trailing(s, '/')); }

std::string with_scheme(std::string s) {
  if (s.starts_with("http://") || s.starts_with("https://")) return s;
  return "http://" + s;
}

http::Request get(std::string url) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// A 2xx answer whose body is a JSON object with a "version" key.
const nlohmann::json* version_of(const http::Result<http::Response>& answer, nlohmann::json& doc) {
  // The pointer handed back points into `doc`, which the caller owns; it is good only until the
  // next answer is parsed into the same document.
  if (!answer || !answer->is_success()) return nullptr;
  doc = json::parse_payload(answer->body);
  return json::member(doc, "version");
}

using ProbeFn = asio::awaitable<std::optional<ProbeHit>> (*)(http::Client, std::string);

// Runs `probe` on every candidate at once and waits for all; the first candidate in list order
// with a result wins. A probe that fails in any way (an exception included) counts as no
// result.
asio::awaitable<ProviderDiscovery> first_answering(ProbeFn probe, http::Client client,
                                                   std::vector<std::string> candidates) {
  std::vector<asio::awaitable<std::optional<ProbeHit>>> probes;
  probes.reserve(candidates.size());
  // An awaitable does not start until it is awaited, so this loop sends nothing yet. Each probe
  // receives its own copy of the client and takes its address over from the list.
  for (auto& c : candidates) probes.push_back(probe(client, std::move(c)));
  auto settled = co_await runtime::when_all_settled(std::move(probes));
  for (auto& outcome : settled) {
    // Two layers are checked here: the outcome itself, which is empty after an exception, and the
    // optional inside it, which is empty when the probe ran but found no server.
    if (!outcome || !*outcome) continue;
    ProbeHit& hit = **outcome;
    co_return ProviderDiscovery{true, std::move(hit.base_url), std::move(hit.version)};
  }
  co_return ProviderDiscovery{};
}

}  // namespace

// ---- candidates --------------------------------------------------------------------------

void push_unique(std::vector<std::string>& list, std::string text) {
  for (const auto& existing : list) {
    if (existing == text) return;
  }
  list.push_back(std::move(text));
}

std::optional<std::string> normalize_hint(std::string_view hint) {
  // White space has to go before the slashes: " host:1234/ " becomes "host:1234/" and then
  // "host:1234". The other way round, the final space would hide the slash. A hint of "/" alone
  // ends up empty and gives no candidate.
  std::string s = without_trailing_slashes(support::trim_unicode_whitespace(hint));
  if (s.empty()) return std::nullopt;
  return with_scheme(std::move(s));
}

std::optional<std::string> ollama_host_from_env() {
  // The value is copied at once, since the pointer from getenv may stop being valid when the
  // environment changes.
  if (const char* v = std::getenv("OLLAMA_HOST")) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> ollama_candidate_urls_with_hint(std::string_view hint,
                                                         std::optional<std::string_view> ollama_host) {
  std::vector<std::string> out;
  if (auto h = normalize_hint(hint)) push_unique(out, std::move(*h));
  if (ollama_host && support::is_valid_utf8(*ollama_host)) {
    std::string trimmed = support::trim_unicode_whitespace(*ollama_host);
    // Emptiness is judged before the slashes go, so "/" still gives a (useless) candidate.
    if (!trimmed.empty()) out.push_back(with_scheme(without_trailing_slashes(trimmed)));
  }
  push_unique(out, std::string(kOllamaDefault1));
  push_unique(out, std::string(kOllamaDefault2));
  return out;
}

std::vector<std::string> ollama_candidate_urls_with_hint(std::string_view hint) {
  // `host` must stay a named variable: the view passed on the next line points into its text.
  auto host = ollama_host_from_env();
  return ollama_candidate_urls_with_hint(hint, host ? std::optional<std::string_view>(*host) : std::nullopt);
}

std::vector<std::string> lmstudio_candidate_urls_with_hint(std::string_view hint) {
  std::vector<std::string> out;
  if (auto h = normalize_hint(hint)) push_unique(out, std::move(*h));
  push_unique(out, std::string(kLmStudioDefault1));
  push_unique(out, std::string(kLmStudioDefault2));
  return out;
}

// ---- probes ------------------------------------------------------------------------------

asio::awaitable<std::optional<ProbeHit>> probe_ollama_at(http::Client client, std::string candidate) {
  // The paths below bring their own leading "/", so a slash left here would give "//api/version".
  std::string base = without_trailing_slashes(candidate);

  nlohmann::json doc;
  auto first = co_await client.send(get(base + "/api/version"));
  // Only the yes or no is kept, because `doc` is parsed over again further down.
  const bool version_ok = version_of(first, doc) != nullptr;

  // Asked even when the version check passed; a server that fails one of the two checks is still
  // accepted on the other.
  auto tags = co_await client.send(get(base + "/api/tags"));
  const bool tags_ok = tags && adapters::ollama::is_ollama_tags_response(*tags);

  if (!version_ok && !tags_ok) co_return std::nullopt;

  ProbeHit hit{base, std::nullopt};
  if (version_ok) {
    // The hit stands whatever this second answer holds. When it fails or its version is not a
    // string, the server is reported as found without a version.
    auto second = co_await client.send(get(base + "/api/version"));
    if (const std::string* v = json::string_of(version_of(second, doc))) hit.version = *v;
  }
  co_return hit;
}

asio::awaitable<std::optional<ProbeHit>> probe_lmstudio_at(http::Client client, std::string candidate) {
  std::string base = without_trailing_slashes(candidate);
  // The second path is requested only when the first brings no 2xx answer, so a candidate costs
  // one or two requests.
  for (const char* path : {"/v1/models", "/api/v1/models"}) {
    // Only the status counts; dropping the stream ends the transfer without reading the body.
    auto answer = co_await client.stream(get(base + path));
    if (answer && answer->is_success()) co_return ProbeHit{base, std::nullopt};
  }
  co_return std::nullopt;
}

asio::awaitable<ProviderDiscovery> discover_ollama(http::Client client, std::string hint,
                                                   std::optional<std::string> ollama_host) {
  auto candidates =
      ollama_candidate_urls_with_hint(hint, ollama_host ? std::optional<std::string_view>(*ollama_host) : std::nullopt);
  co_return co_await first_answering(&probe_ollama_at, std::move(client), std::move(candidates));
}

asio::awaitable<ProviderDiscovery> discover_ollama(http::Client client, std::string hint) {
  // This is no coroutine: OLLAMA_HOST is read at the moment of the call, not when the returned
  // awaitable is awaited.
  return discover_ollama(std::move(client), std::move(hint), ollama_host_from_env());
}

asio::awaitable<ProviderDiscovery> discover_lmstudio(http::Client client, std::string hint) {
  auto candidates = lmstudio_candidate_urls_with_hint(hint);
  co_return co_await first_answering(&probe_lmstudio_at, std::move(client), std::move(candidates));
}

http::Client discovery_client() { return adapters::make_client(kDiscoveryLimits); }

asio::awaitable<DiscoveryResult> discover_providers_with_hints(http::Client client, std::string ollama_hint,
                                                               std::string lmstudio_hint,
                                                               std::optional<std::string> ollama_host) {
  std::vector<asio::awaitable<ProviderDiscovery>> both;
  // The push order fixes the meaning of the results: found[0] is Ollama and found[1] is LM Studio.
  // The client is copied into both branches, as they run side by side.
  both.push_back(discover_ollama(client, std::move(ollama_hint), std::move(ollama_host)));
  both.push_back(discover_lmstudio(client, std::move(lmstudio_hint)));
  std::vector<ProviderDiscovery> found = co_await runtime::when_all(std::move(both));
  co_return DiscoveryResult{std::move(found[0]), std::move(found[1])};
}

asio::awaitable<DiscoveryResult> discover_providers_with_hints(http::Client client, std::string ollama_hint,
                                                               std::string lmstudio_hint) {
  return discover_providers_with_hints(std::move(client), std::move(ollama_hint), std::move(lmstudio_hint),
                                       ollama_host_from_env());
}

asio::awaitable<DiscoveryResult> discover_providers_with_hints(std::string ollama_hint, std::string lmstudio_hint) {
  return discover_providers_with_hints(discovery_client(), std::move(ollama_hint), std::move(lmstudio_hint));
}

// ---- settings ----------------------------------------------------------------------------

namespace {

bool follow(std::string& url, const ProviderDiscovery& found, bool setup_complete, std::string_view default1,
            std::string_view default2) {
  if (setup_complete) {
    const std::string current = without_trailing_slashes(url);
    if (current != default1 && current != default2) return false;
  }
  if (!found.found || !found.url) return false;
  if (url == *found.url) return false;
  url = *found.url;
  return true;
}

}  // namespace

bool apply_discovery_to_settings(config::Settings& settings, const DiscoveryResult& result) {
  // Both calls run before the results are combined. Written as a single `||` expression, a changed
  // Ollama URL would keep the LM Studio URL from being updated.
  const bool ollama =
      follow(settings.ollama_url, result.ollama, settings.setup_complete, kOllamaDefault1, kOllamaDefault2);
  const bool lmstudio =
      follow(settings.lmstudio_url, result.lmstudio, settings.setup_complete, kLmStudioDefault1, kLmStudioDefault2);
  return ollama || lmstudio;
}

}  // namespace lumivane::providers::discovery

namespace lumivane::json {

namespace {
// Writes a value for either case, because the caller has already written the key and a key without
// a value would break the object.
void optional_text(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
}  // namespace

void Codec<providers::discovery::ProviderDiscovery>::write(Writer& w,
                                                           const providers::discovery::ProviderDiscovery& v) {
  w.begin_object();
  w.key("found");
  w.boolean(v.found);
  w.key("url");
  optional_text(w, v.url);
  w.key("version");
  optional_text(w, v.version);
  w.end_object();
}

// Nests the two provider objects by calling their codec directly between the keys, so a change to
// the form of ProviderDiscovery shows up in both.
void Codec<providers::discovery::DiscoveryResult>::write(Writer& w, const providers::discovery::DiscoveryResult& v) {
  w.begin_object();
  w.key("ollama");
  Codec<providers::discovery::ProviderDiscovery>::write(w, v.ollama);
  w.key("lmstudio");
  Codec<providers::discovery::ProviderDiscovery>::write(w, v.lmstudio);
  w.end_object();
}

}  // namespace lumivane::json

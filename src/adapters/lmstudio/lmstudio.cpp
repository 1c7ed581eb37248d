/*
 * Talks to LM Studio's HTTP API: it describes the rows of the model list, loads and unloads
 * models, follows load progress and checks whether an address is an LM Studio server. Load, unload
 * and progress calls take a Server by value, join its base URL with an API path, add auth_headers
 * and build a client from that server's limits; the overloads taking settings make the Server
 * first. Progress from typed rows and from raw JSON goes through progress_from_json, so both
 * follow one key order and scaling. When the server refuses a load or unload,
 * format_lmstudio_api_error picks the text to show.
 */
#include "adapters/lmstudio/lmstudio.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "adapters/decimal.hpp"
#include "adapters/provider.hpp"
#include "config/settings.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::lmstudio {

using json::field;
using json::Presence;

// ---- clients and headers -----------------------------------------------------------------

Server Server::of(const config::Settings& settings) {
  return Server{lmstudio::base_url(settings), settings.lmstudio_token};
}

http::Client client(const config::Settings&) { return make_client(kLimits.calls); }

http::Client load_client() { return make_client(kLimits.load); }

// No token means no header at all, while an empty token still passes "Bearer " on to
// authorization_header.
http::Headers auth_headers(std::optional<std::string_view> token) {
  if (!token) return {};
  std::string value = "Bearer ";
  value += *token;
  return authorization_header(std::move(value));
}

http::Headers auth_headers(const config::Settings& settings) { return auth_headers(settings.lmstudio_token); }

std::string base_url(const config::Settings& settings) {
  return std::string(support::trim_trailing(settings.lmstudio_url, '/'));
}

// ---- the model list ----------------------------------------------------------------------

const json::Record& InstanceInfo::json_record() {
  static const json::Record r = json::record<InstanceInfo>(
      "InstanceInfo", {
                          field<&InstanceInfo::id>("id", Presence::Optional),
                          field<&InstanceInfo::state>("state", Presence::Optional),
                          field<&InstanceInfo::queue>("queue", Presence::Optional),
                          field<&InstanceInfo::processing>("processing", Presence::Optional),
                          field<&InstanceInfo::progress>("progress", Presence::Optional),
                          field<&InstanceInfo::load_progress>("load_progress", Presence::Optional),
                          field<&InstanceInfo::loading_progress>("loading_progress", Presence::Optional),
                          field<&InstanceInfo::config>("config", Presence::Optional),
                      });
  return r;
}

const json::Record& LoadedModel::json_record() {
  static const json::Record r = json::record<LoadedModel>(
      "LoadedModel", {
                         field<&LoadedModel::id>("id", Presence::Optional),
                         field<&LoadedModel::key>("key", Presence::Optional),
                         field<&LoadedModel::instance_id>("instance_id", Presence::Optional),
                         field<&LoadedModel::loaded_instances>("loaded_instances", Presence::Optional),
                         field<&LoadedModel::state>("state", Presence::Optional),
                         field<&LoadedModel::queue>("queue", Presence::Optional),
                         field<&LoadedModel::processing>("processing", Presence::Optional),
                         field<&LoadedModel::prompt_tokens>("prompt_tokens", Presence::Optional),
                         field<&LoadedModel::completion_tokens>("completion_tokens", Presence::Optional),
                         field<&LoadedModel::tokens_per_second>("tokens_per_second", Presence::Optional),
                         field<&LoadedModel::load_config>("load_config", Presence::Optional),
                         field<&LoadedModel::progress>("progress", Presence::Optional),
                         field<&LoadedModel::load_progress>("load_progress", Presence::Optional),
                         field<&LoadedModel::loading_progress>("loading_progress", Presence::Optional),
                     });
  return r;
}

// The pointer refers into this row and is valid only as long as the row lives and its instance
// list is not changed. An absent list and an empty one both give null.
const InstanceInfo* LoadedModel::first_instance() const {
  if (!loaded_instances || loaded_instances->empty()) return nullptr;
  return &loaded_instances->front();
}

const json::Record& LoadedResponse::json_record() {
  static const json::Record r =
      json::record<LoadedResponse>("LoadedResponse", {
                                                         field<&LoadedResponse::models>("models", Presence::Optional),
                                                     });
  return r;
}

// ---- load state and progress -------------------------------------------------------------

namespace {

nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Gives typed progress fields the shape of the raw JSON that progress_from_json reads; an absent
// number becomes null, which is not a number and so lets the next key have its turn.
nlohmann::json progress_object(const std::optional<double>& progress, const std::optional<double>& load_progress,
                               const std::optional<double>& loading_progress) {
  return nlohmann::json{{"progress", optional_number(progress)},
                        {"load_progress", optional_number(load_progress)},
                        {"loading_progress", optional_number(loading_progress)}};
}

// A non-negative JSON integer, narrowed to its low 32 bits.
std::optional<std::uint32_t> context_length_in(const std::optional<nlohmann::json>& config) {
  if (!config) return std::nullopt;
  const nlohmann::json* value = json::member(*config, "context_length");
  // The camel-case spelling is tried only when the other key is not found, so a "context_length"
  // that is found but unusable ends in nullopt.
  if (value == nullptr) value = json::member(*config, "contextLength");
  const std::optional<std::uint64_t> n = json::unsigned_of(value);
  if (!n) return std::nullopt;
  // For example 8192 stays 8192, while 4294967297 (2^32 + 1) becomes 1.
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

// Returns a percentage from the first key in the list that holds a number; the later keys are then
// ignored. The order therefore matters: load progress is preferred to prompt, inference and
// processing progress.
std::optional<float> progress_from_json(const nlohmann::json& value) {
  static constexpr std::array<const char*, 6> keys = {"progress",        "load_progress",      "loading_progress",
                                                      "prompt_progress", "inference_progress", "processing_progress"};
  for (const char* key : keys) {
    const std::optional<double> number = json::number_of(json::member(value, key));
    if (!number) continue;
    double v = *number;
    // Values up to 1 are read as fractions, larger ones as percentages already: 0.42 gives 42, 1.0
    // gives 100 and 55 stays 55. A value just above 1, such as 1.5, is taken as 1.5 percent.
    if (!(v > 1.0)) v *= 100.0;
    return static_cast<float>(v);
  }
  return std::nullopt;
}

float row_load_percent(const LoadedModel& row) {
  return progress_from_json(progress_object(row.progress, row.load_progress, row.loading_progress)).value_or(0.0f);
}

bool is_loading_state(std::optional<std::string_view> state) {
  return state && (support::iequals_ascii(*state, "loading") || support::iequals_ascii(*state, "load"));
}

// The row's own configuration is preferred as a whole; the first instance's is used only when the
// row has none, and the two are not merged.
std::optional<nlohmann::json> load_config_from_row(const LoadedModel& row) {
  if (row.load_config) return row.load_config;
  if (const InstanceInfo* first = row.first_instance(); first && first->config) return first->config;
  return std::nullopt;
}

// Unlike load_config_from_row, this falls through to the first instance also when the row has a
// configuration without a usable length. The length and the configuration of one record can
// therefore come from different places.
std::optional<std::uint32_t> context_length_from_row(const LoadedModel& row) {
  if (auto n = context_length_in(row.load_config)) return n;
  if (const InstanceInfo* first = row.first_instance()) return context_length_in(first->config);
  return std::nullopt;
}

// ---- model calls -------------------------------------------------------------------------

namespace {

http::Request request(std::string method, std::string url, http::Headers headers, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  // Requests without a body, such as the GET for the model list, carry no content type.
  if (!r.body.empty()) r.headers.set("Content-Type", "application/json");
  return r;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Guesses from the name alone, in lower case and at any position: "BGE-M3" matches through "bge"
// and "multilingual-e5-large" through "e5-". A match makes build_load_body leave out the options
// for text generation models.
bool is_embedding_model(std::string_view model) {
  const std::string lower = support::to_lower_unicode(model);
  return contains(lower, "embed") || contains(lower, "nomic-embed") || contains(lower, "bge") || contains(lower, "e5-");
}

// The KV cache flag that a GPU offload text implies; nothing for a text that is no number.
std::optional<bool> kv_cache_from_gpu_offload(std::string_view gpu_offload) {
  if (gpu_offload == "0" || gpu_offload == "off") return false;
  // "max" has to be named, as "off" above, because parse_decimal would reject it. Other texts go
  // by their sign: "0.3" gives true, "-1" gives false, and "auto" gives no answer.
  if (gpu_offload == "max" || gpu_offload == "0.5") return true;
  const auto number = parse_decimal(gpu_offload);
  if (!number) return std::nullopt;
  return *number > 0.0;  // NaN compares false
}

std::string cannot_reach(std::string_view base) {
  return "Cannot reach LM Studio at " + std::string(base) + " \u2014 is LM Studio running with the server enabled?";
}

// The text of the row's "key", else (only when there is no "key") of its "id"; a value that is
// not text counts as empty text.
std::string_view row_name(const nlohmann::json& row) {
  const nlohmann::json* name = json::member(row, "key");
  if (name == nullptr) name = json::member(row, "id");
  const std::string* text = json::string_of(name);
  return text ? std::string_view(*text) : std::string_view();
}

std::optional<std::string_view> state_text(const nlohmann::json& obj) {
  const std::string* state = json::string_member(obj, "state");
  return state ? std::optional<std::string_view>(*state) : std::nullopt;
}

}  // namespace

// The GPU offload text is never sent itself; it only serves to derive the KV cache flag. The
// time-to-live and the flag are left out of the body when they are not wanted or not known, which
// differs from sending false or 0.
nlohmann::json build_load_body(std::string_view model, std::uint32_t context_length, std::string_view gpu_offload,
                               bool flash_attention, bool use_ttl, std::uint32_t ttl_seconds,
                               std::optional<bool> offload_kv_cache_to_gpu) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = std::string(model);
  body["context_length"] = context_length;
  body["echo_load_config"] = true;
  if (use_ttl) body["ttl_seconds"] = ttl_seconds;
  // Embedding models end here, so their body has neither flash attention nor a KV cache flag, even
  // if the caller gave one explicitly.
  if (is_embedding_model(model)) return body;
  body["flash_attention"] = flash_attention;
  // An explicit flag wins over the one derived from the offload text. With no flag and a text such
  // as "auto" there is no value, and the key stays out of the body.
  const std::optional<bool> kv =
      offload_kv_cache_to_gpu ? offload_kv_cache_to_gpu : kv_cache_from_gpu_offload(gpu_offload);
  if (kv) body["offload_kv_cache_to_gpu"] = *kv;
  return body;
}

// Sends the load request and waits for the reply, by default without a total limit, since the
// answer comes when LM Studio is done loading. Success returns the reply's JSON as it is; failures
// differ by stage: no connection, an error status, an unreadable body or a body that is not JSON.
boost::asio::awaitable<support::Result<nlohmann::json>> load(Server server, LoadParams params) {
  // The reference stays valid across the co_awaits because `server` is a by-value parameter and
  // lives in the coroutine frame.
  const std::string& base = server.base_url;
  const nlohmann::json body =
      build_load_body(params.model, params.context_length, params.gpu_offload, params.flash_attention, params.use_ttl,
                      params.ttl_seconds, params.offload_kv_cache_to_gpu);
  http::Request req = request("POST", base + "/api/v1/models/load", auth_headers(server.token), json::dump(body));
  const http::Client c = make_client(server.limits.load);

  auto streamed = co_await c.stream(std::move(req));
  if (!streamed) {
    const http::Error& e = streamed.error();
    // Connection failures and timeouts get the hint to start the server; for other errors the
    // client's own text says more.
    co_return support::fail(e.is_connect() || e.is_timeout() ? cannot_reach(base) : e.text);
  }
  auto text = co_await streamed->read_all();
  // The status is tested before the read error on purpose: an error reply whose body cannot be
  // read is still reported as an API error, with empty text, and not as a transport error.
  if (!streamed->is_success()) co_return support::fail(format_lmstudio_api_error(text ? *text : std::string()));
  if (!text) co_return support::fail(std::move(text).error().text);
  try {
    co_return json::read_text<nlohmann::json>(*text);
  } catch (const json::ReadError& e) {
    co_return support::fail(decoding_failure(e));
  }
}

boost::asio::awaitable<support::Result<nlohmann::json>> load(const config::Settings& settings, LoadParams params) {
  // This is a plain function and not a coroutine, so the Server is made from the settings at the
  // time of the call, not when the awaitable first runs.
  return load(Server::of(settings), std::move(params));
}

boost::asio::awaitable<support::Result<void>> unload(Server server, std::optional<std::string> instance_id) {
  // Trimming comes before the test, so an id of blanks fails like a missing one and no request is
  // sent. The trimmed id is also the one sent.
  const std::string id = instance_id ? support::trim_unicode_whitespace(*instance_id) : std::string();
  if (id.empty()) co_return support::fail(std::string(kMissingInstanceId));
  json::Writer w;
  w.begin_object();
  w.key("instance_id");
  w.string(id);
  w.end_object();
  http::Request req = request("POST", server.base_url + "/api/v1/models/unload", auth_headers(server.token), w.take());
  const http::Client c = make_client(server.limits.calls);

  auto streamed = co_await c.stream(std::move(req));
  if (!streamed) co_return support::fail(std::move(streamed).error().text);
  // The status alone decides; the body of a successful reply is not read.
  if (streamed->is_success()) co_return support::Result<void>{};
  auto text = co_await streamed->read_all();
  co_return support::fail(format_lmstudio_api_error(text ? *text : std::string()));
}

boost::asio::awaitable<support::Result<void>> unload(const config::Settings& settings,
                                                     std::optional<std::string> instance_id) {
  return unload(Server::of(settings), std::move(instance_id));
}

// Looks for the most specific message first: error.message, then a top-level message, then the
// whole trimmed text. So {"error":{"message":"no such model"}} gives "no such model", while a
// plain text body comes back as it is. Blank text gives a fixed message, so the user does not see
// an empty error.
std::string format_lmstudio_api_error(std::string_view text) {
  const std::string trimmed = support::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::string(kEmptyErrorBody);
  const nlohmann::json parsed = json::parse_payload(trimmed);
  if (const std::string* m = json::string_of(json::member(json::member(parsed, "error"), "message"))) return *m;
  if (const std::string* m = json::string_member(parsed, "message")) return *m;
  return trimmed;
}

// Asks for the model list and returns the percentage of the first loading entry of this model that
// reports one. nullopt covers a failed request, an unknown model and a model that is not loading
// alike, so callers cannot tell these apart.
boost::asio::awaitable<std::optional<float>> fetch_load_progress(Server server, std::string model) {
  http::Request req = request("GET", server.base_url + "/api/v1/models", auth_headers(server.token));
  const http::Client c = make_client(server.limits.calls);

  auto answer = co_await c.send(std::move(req));
  if (!answer || !answer->is_success()) co_return std::nullopt;
  const nlohmann::json body = json::parse_payload(answer->body);
  for (const nlohmann::json& row : json::elements_of(json::member(body, "models"))) {
    // The search goes on after a matching row without progress, because the list can hold several
    // rows of the same name.
    if (row_name(row) != model) continue;
    // The state is tested first because progress_from_json also accepts prompt and inference
    // progress, which a loaded model at work could report and which must not pass for load
    // progress.
    if (is_loading_state(state_text(row))) {
      if (auto p = progress_from_json(row)) co_return p;
    }
    for (const nlohmann::json& instance : json::elements_of(json::member(row, "loaded_instances"))) {
      // Here every instance is looked at, not just the first as in the inventory's records, since
      // the one being loaded may come later in the list.
      if (!is_loading_state(state_text(instance))) continue;
      if (auto p = progress_from_json(instance)) co_return p;
    }
  }
  co_return std::nullopt;
}

// Here the token goes into the client's own headers, so the request made with this client adds
// none itself.
http::Client server_check_client(std::optional<std::string_view> token, const Limits& limits) {
  return make_client(limits.server_check, bearer_headers(token));
}

boost::asio::awaitable<bool> is_lmstudio_at(std::string url, std::optional<std::string> token, Limits limits) {
  const http::Client c = server_check_client(token, limits);
  http::Request req;
  // The URL is joined as given, so it has to come without a trailing "/".
  req.url = url + "/api/v1/models";
  auto answer = co_await c.send(std::move(req));
  if (!answer || !answer->is_success()) co_return false;
  const nlohmann::json body = json::parse_payload(answer->body);
  // A body that is not JSON gives a discarded value, which has to be ruled out before its members
  // are examined.
  co_return !body.is_discarded() && is_lmstudio_models_body(body);
}

// Tells LM Studio's list by its shape: a "models" array in which each row has a text "key". One
// row without it makes the answer false, while an empty array gives true, so a server with no
// models still counts.
bool is_lmstudio_models_body(const nlohmann::json& value) {
  const nlohmann::json* models = json::array_of(json::member(value, "models"));
  if (models == nullptr) return false;
  for (const nlohmann::json& m : json::elements_of(models))
    if (json::string_member(m, "key") == nullptr) return false;
  return true;
}

}  // namespace lumivane::adapters::lmstudio

/*
 * Answers what one model can do and how it is configured, from a single request for LM Studio's
 * model list. The reply is decoded into typed rows, the row of the model is looked up, and
 * options, metadata and features are then built independently of each other. A missing row is no
 * error: the lookup leaves a null pointer, which options_of and metadata_of both accept.
 */
#include "adapters/lmstudio/capabilities.hpp"

#include <utility>

namespace lumivane::adapters::lmstudio {

using json::field;
using json::Presence;
using Json = nlohmann::json;

const json::Record& CapabilitiesRow::json_record() {
  // The field table is built on the first call and shared afterwards; initialisation of a local
  // static is thread-safe.
  static const json::Record r = json::record<CapabilitiesRow>(
      "LmLoadedRow", {
                         field<&CapabilitiesRow::id>("id", Presence::Optional),
                         field<&CapabilitiesRow::key>("key", Presence::Optional),
                         field<&CapabilitiesRow::instance_id>("instance_id", Presence::Optional),
                         field<&CapabilitiesRow::state>("state", Presence::Optional),
                         field<&CapabilitiesRow::queue>("queue", Presence::Optional),
                         field<&CapabilitiesRow::processing>("processing", Presence::Optional),
                         field<&CapabilitiesRow::prompt_tokens>("prompt_tokens", Presence::Optional),
                         field<&CapabilitiesRow::completion_tokens>("completion_tokens", Presence::Optional),
                         field<&CapabilitiesRow::tokens_per_second>("tokens_per_second", Presence::Optional),
                         field<&CapabilitiesRow::load_config>("load_config", Presence::Optional),
                         field<&CapabilitiesRow::loaded_instances>("loaded_instances", Presence::Optional),
                     });
  return r;
}

const json::Record& CapabilitiesList::json_record() {
  static const json::Record r = json::record<CapabilitiesList>(
      "LmLoadedResponse", {
                              field<&CapabilitiesList::models>("models", Presence::Optional),
                          });
  return r;
}

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The three sources are not merged: a row's load configuration is returned whole, with whatever
// keys it has, and hides the saved entry and the defaults completely.
Json options_of(const CapabilitiesSpec& spec, const CapabilitiesRow* row) {
  if (row && row->load_config) return *row->load_config;
  Json out = Json::object();
  if (const auto& entry = spec.saved) {
    out["context_length"] = entry->context_length;
    out["flash_attention"] = entry->flash_attention;
    out["offload_kv_cache_to_gpu"] = entry->offload_kv_cache_to_gpu;
    out["ttl_seconds"] = entry->ttl_seconds;
    out["gpu"] = entry->gpu_offload;
  } else {
    const config::ModelDefaults& d = spec.defaults;
    out["context_length"] = d.context_length;
    out["flash_attention"] = d.flash_attention;
    // The defaults branch reads no KV cache setting and reports true. It also leaves out "gpu",
    // which the saved branch sets, so a reader of the options must cope with that key being
    // absent.
    out["offload_kv_cache_to_gpu"] = true;
    out["ttl_seconds"] = d.ttl_seconds;
  }
  return out;
}

// Without a row an empty one stands in, so the object has the same nine keys either way, with null
// for each unknown value.
Json metadata_of(const CapabilitiesRow* row) {
  const CapabilitiesRow empty;
  const CapabilitiesRow& r = row ? *row : empty;
  Json m = Json::object();
  m["instance_id"] = or_null(r.instance_id);
  m["state"] = or_null(r.state);
  m["queue"] = or_null(r.queue);
  m["processing"] = or_null(r.processing);
  m["prompt_tokens"] = or_null(r.prompt_tokens);
  m["completion_tokens"] = or_null(r.completion_tokens);
  m["tokens_per_second"] = r.tokens_per_second ? widened(*r.tokens_per_second) : Json(nullptr);
  m["loaded_instances"] = or_null(r.loaded_instances);
  m["load_config"] = or_null(r.load_config);
  return m;
}

}  // namespace

boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(Server server, CapabilitiesSpec spec) {
  http::Request request;
  request.url = server.base_url + "/api/v1/models";
  request.headers = auth_headers(server.token);

  const http::Client client = make_client(server.limits.capabilities);
  support::Result<std::string> answer = co_await fetch_text(client, std::move(request), "LM Studio models failed: ");
  // Transport failures and error statuses end the call here, a body that cannot be decoded ends it
  // two lines below; past that point the call succeeds.
  if (!answer) co_return support::fail(std::move(answer).error());
  const support::Result<CapabilitiesList> list = decode_reply<CapabilitiesList>(*answer);
  if (!list) co_return support::fail(list.error());

  // This points into the decoded list, so the list has to stay alive and unchanged until options
  // and metadata are built.
  const CapabilitiesRow* row = nullptr;
  if (list->models) {
    for (const CapabilitiesRow& r : *list->models) {
      // An absent key or id compares unequal to the model name. The first match wins, even if a
      // later row matches too.
      if (r.key == spec.model || r.id == spec.model) {
        row = &r;
        break;
      }
    }
  }
  ModelCapabilities caps;
  caps.options = options_of(spec, row);
  caps.metadata = metadata_of(row);
  caps.features = infer_features(spec.model);
  co_return caps;
}

}  // namespace lumivane::adapters::lmstudio

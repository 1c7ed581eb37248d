#pragma once
// The Ollama adapter: the HTTP clients for Ollama servers, the inventory that turns an
// Ollama server's replies into status records, and the model calls (load, unload, delete).
//
// Clients are cheap sets of options over the shared connection pool, built per operation;
// nothing here spawns tasks or logs, and every request runs inside the caller's coroutine.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/ollama/limits.hpp"
#include "adapters/ollama/show_cache.hpp"
#include "adapters/provider.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "state/status.hpp"
#include "support/result.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::runtime {
class Clock;
}

namespace lumivane::adapters::ollama {

// One Ollama server as this adapter reaches it.
struct Server {
  std::string base_url;              // without a trailing "/"; the paths are appended as they are
  std::optional<std::string> token;  // sent as a bearer token (trimmed), /api/version excepted
  Limits limits{};
};

// ---- clients and headers -----------------------------------------------------------------

using adapters::authorization_header;
using adapters::bearer_headers;

// Inventory and short checks (limits.inventory: connect 2 s, total 8 s), the token as default
// header.
http::Client client(std::optional<std::string_view> token, const Limits& limits = kLimits);
// Loads, unloads and deletes (limits.model_calls: connect 5 s, no total limit).
http::Client load_client(std::optional<std::string_view> token, const Limits& limits = kLimits);

// ---- replies -----------------------------------------------------------------------------
// Strict readers: a missing required key or a repeated key fails the body, as does a value
// of the wrong type (a negative or fractional size, a context length beyond 32 bits).
// Unknown keys are skipped; the array forms are accepted too.

struct TagDetails {
  std::optional<std::string> format;
  std::optional<std::string> family;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization_level;
  static const json::Record& json_record();
};

struct TagModel {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<TagDetails> details;  // may be left out of the array form
  // The model's version, read leniently from the object form only: a value that is not text or
  // a key given twice leaves it absent and fails nothing. Not part of the record's fields.
  std::optional<std::string> digest;
  std::optional<std::string> modified_at;
  static const json::Record& json_record();
};

}  // namespace lumivane::adapters::ollama

namespace lumivane::json {
// The record's reading rules for its fields, plus the lenient digest and modified_at.
template <>
struct Codec<adapters::ollama::TagModel> {
  static void read(Source& s, adapters::ollama::TagModel& v);
  static void write(Writer& w, const adapters::ollama::TagModel& v);
};
}  // namespace lumivane::json

namespace lumivane::adapters::ollama {

// GET /api/tags
struct TagsResponse {
  std::vector<TagModel> models;
  static const json::Record& json_record();
};

struct PsModel {
  std::string name;
  std::optional<std::uint64_t> size_vram;
  std::optional<std::string> expires_at;
  std::optional<std::uint32_t> context_length;
  static const json::Record& json_record();
};

// GET /api/ps
struct PsResponse {
  std::vector<PsModel> models;
  static const json::Record& json_record();
};

// POST /api/show
struct ShowResponse {
  std::optional<std::string> parameters;
  static const json::Record& json_record();
};

// GET /api/version
struct VersionResponse {
  std::optional<std::string> version;
  static const json::Record& json_record();
};

// ---- inventory ---------------------------------------------------------------------------

using adapters::Inventory;

inline constexpr std::string_view kCannotReach = "Cannot reach Ollama";

// The built-in Ollama provider: `ollama_url` without trailing slashes, no token, label
// "ollama", enabled as `ollama_enabled`. The settings are read before this returns.
boost::asio::awaitable<Inventory> fetch(const config::Settings& settings);

// Asks the server for its models, the loaded ones, their load parameters and its version; the
// records carry `label` as their provider. Never fails: a failure of /api/tags is the status's
// `error` ("Cannot reach Ollama", "Ollama HTTP 404 Not Found", or the reading or decoding
// failure), failures of the later requests only leave fields empty.
//
// The loaded models' parameters are asked for concurrently (kShowsInFlight at a time). With a
// cache, a model whose digest and modified_at in /api/tags are those of a definite earlier
// answer is not asked again, and the cache keeps only the models loaded now. `cache` must
// outlive the call.
boost::asio::awaitable<Inventory> inventory(Server server, std::string label, bool enabled, ShowCache* cache = nullptr);
// The same for the server at `base_url` with the real limits.
boost::asio::awaitable<Inventory> fetch_at(std::string base_url, std::optional<std::string> token, std::string label,
                                           bool enabled);

// Whether an answer to GET {base}/api/tags comes from Ollama: a 2xx status and a body that
// reads as a TagsResponse (an empty model list counts). The streamed form reads the body
// only for a 2xx status.
bool is_ollama_tags_response(const http::Response& response);
boost::asio::awaitable<bool> is_ollama_tags_response(http::StreamResponse response);

// The numeric lines of a model's `parameters` text as an object with keys in ascending
// order: "num_ctx 4096" gives {"num_ctx": 4096.0}; non-numeric values are skipped, an
// infinite or NaN value is null, a later key replaces an earlier one.
nlohmann::json parse_show_parameters(std::string_view parameters);

// What POST {base}/api/show told about one model. Only a 2xx answer that reads as a
// ShowResponse is definite, whether or not its parameters give a load configuration.
struct ShowAnswer {
  bool definite = false;
  std::optional<nlohmann::json> load_config;  // the parsed parameters when they hold a key
};
boost::asio::awaitable<ShowAnswer> fetch_show(http::Client client, std::string base_url, std::string model);

// How many /api/show requests of one pass are in flight at once.
inline constexpr std::size_t kShowsInFlight = 8;

// GET {base}/api/version through a client of its own without token.
boost::asio::awaitable<std::optional<std::string>> fetch_version_at(std::string base_url, Limits limits = kLimits);

// ---- model calls -------------------------------------------------------------------------

struct LoadOptions {
  std::uint32_t num_ctx = 0;
  float temperature = 0;
  float top_p = 0;
  float repeat_penalty = 0;
  std::optional<std::int32_t> num_gpu;  // layers to offload; left out of the request when absent
};

// Warm load: an empty non-streaming generation with the keep-alive time, or an empty
// embedding for models whose lower-cased name contains "embed" and for models that answer
// "does not support generate".
boost::asio::awaitable<support::Result<void>> load(Server server, std::string model, std::int64_t keep_alive_seconds,
                                                   LoadOptions options);

// Asks Ollama to unload the model (keep-alive 0) and waits (limits.unload_wait, 3 s) until
// /api/ps no longer lists it. `clock` paces that wait.
boost::asio::awaitable<support::Result<void>> unload(Server server, std::string model, runtime::Clock& clock);

// DELETE {base}/api/delete.
boost::asio::awaitable<support::Result<void>> remove(Server server, std::string model);

// The same three for the server at `base_url` with the real limits (and the system clock).
boost::asio::awaitable<support::Result<void>> load_at(std::string base_url, std::optional<std::string> token,
                                                      std::string model, std::int64_t keep_alive_seconds,
                                                      LoadOptions options);
boost::asio::awaitable<support::Result<void>> unload_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model, runtime::Clock& clock);
boost::asio::awaitable<support::Result<void>> unload_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model);
boost::asio::awaitable<support::Result<void>> delete_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model);

// The context length the server at `base_url` runs `model` with: GET {base}/api/ps through
// load_client(token); the first listed model whose name is the same (same_model_name) gives
// its `context_length`. None when the request fails, the body is not a process list (the
// status is not looked at), no entry matches or the entry has no length.
boost::asio::awaitable<std::optional<std::uint32_t>> loaded_context_at(std::string base_url,
                                                                       std::optional<std::string> token,
                                                                       std::string model);

// What ensure_context_at did: whether it loaded the model, and the context length the model
// runs with afterwards (a chat that asks for another length makes Ollama reload it).
struct ContextCheck {
  bool reloaded = false;
  std::uint32_t num_ctx = 0;
};

// Makes the server run `model` with at least options.num_ctx: nothing when loaded_context_at
// gives that length or a longer one (kept: never reloaded to a shorter context), otherwise
// load_at with the same arguments. The outcome, or the load's error text.
boost::asio::awaitable<support::Result<ContextCheck>> ensure_context_at(std::string base_url,
                                                                        std::optional<std::string> token,
                                                                        std::string model,
                                                                        std::int64_t keep_alive_seconds,
                                                                        LoadOptions options);

// Names of the same model: equal once every trailing ":latest" (exact case) is removed and
// ASCII letters are lower-cased. llama3 and LLAMA3:latest are; llama3 and LLAMA3:LATEST not.
bool same_model_name(std::string_view a, std::string_view b);

}  // namespace lumivane::adapters::ollama

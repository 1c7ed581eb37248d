#pragma once
// What every provider adapter offers, whatever its wire format: one interface for the
// inventory, the model calls and the capabilities call, with descriptors of its native chat and
// download endpoints; the inventory type; the headers and clients its requests go out with; and
// the failure texts they share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/capabilities.hpp"
#include "config/settings.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "json/source.hpp"
#include "state/status.hpp"
#include "support/result.hpp"

namespace lumivane::adapters {

// One provider's models and status from one pass; an inventory call never fails (a failure
// is the status's `error`).
struct Inventory {
  std::vector<state::ModelRecord> models;
  state::ProviderStatus status;
};

// The inventory of a provider that could not be listed: no models, not connected, `error`.
Inventory not_connected(std::string error, bool enabled);

// ---- clients and headers -----------------------------------------------------------------

// {"Authorization": value}, or empty when a byte of `value` is below 0x20 (TAB excepted) or
// is 0x7F. Bytes from 0x80 up are kept (UTF-8 goes out as its bytes).
http::Headers authorization_header(std::string value);

// {"Authorization": "Bearer <token>"} for a token with its leading and trailing Unicode white
// space trimmed; empty for no token, a blank token, or one that cannot be a header value.
http::Headers bearer_headers(std::optional<std::string_view> token);

// The time limits of one kind of client: how long connecting may take and how long the whole
// exchange may take. A limit left unset is not set at all (the request may wait indefinitely).
struct ClientLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> total;
  bool operator==(const ClientLimits&) const = default;
};

// A client with these limits and default headers.
http::Client make_client(ClientLimits limits, http::Headers headers = {});

// ---- failure texts -----------------------------------------------------------------------

// The failure of a reply body that does not read: "error decoding response body: " followed by
// the reader's message with its position.
inline constexpr std::string_view kDecodingFailurePrefix = "error decoding response body: ";
std::string decoding_failure(const json::ReadError& e);

// Reads a reply body as T; the failure is the decoding-failure text.
template <class T>
support::Result<T> decode_reply(const std::string& text) {
  try {
    return json::read_text<T>(text);
  } catch (const json::ReadError& e) {
    return support::fail(decoding_failure(e));
  }
}

// "{prefix}{code} {reason} {body}": a refused call with the status code, its standard reason
// phrase (none for a code without one) and the answer body as received.
std::string status_failure(std::string_view prefix, int status, std::string_view body);

// ---- the provider interface ----------------------------------------------------------------

// A load as the caller asked for it. Each provider takes the values it uses from here, else
// from `defaults`, else from fixed values of its own; the saved per-model entries are not
// consulted.
struct LoadSpec {
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> num_gpu;
  std::optional<std::string> gpu_offload;
  std::optional<bool> use_ttl;
  std::optional<std::uint32_t> ttl_seconds;
  std::optional<std::int64_t> keep_alive_seconds;
  std::optional<bool> flash_attention;
  std::optional<bool> offload_kv_cache_to_gpu;
  config::ModelDefaults defaults;
};

struct UnloadSpec {
  std::string model;
  std::optional<std::string> instance_id;
};

// A delete, with the model's record when a fresh status shows it loaded: such a model is
// unloaded first.
struct DeleteSpec {
  std::string model;
  std::optional<std::string> instance_id;
  std::optional<state::ModelRecord> loaded;
};

// The capabilities call: the model, its saved entry in `model_overrides` under this provider's
// label (when there is one), and the defaults.
struct CapabilitiesSpec {
  std::string model;
  std::optional<config::ModelOverride> saved;
  config::ModelDefaults defaults;
};

// How a streamed answer is framed.
enum class StreamFormat { Ndjson, ServerSentEvents };

// The accumulator that follows a native chat's answer: it reads the answer line by line, turns
// it into OpenAI chunk events and keeps the live figures of the request's activity.
enum class ChatAccumulator : std::uint8_t {
  OllamaNdjson,  // adapters::ollama::native_ndjson::accum::OllamaAccum
  LmStudioSse,   // adapters::lmstudio::native_sse::accum::LmsSseLineParser over LmsNativeAccum
};

// A provider's own chat endpoint, which the gateway uses in place of the OpenAI-compatible one.
struct NativeChat {
  std::string_view path;  // POST, appended to the base URL
  StreamFormat format;    // of the answer, which is always streamed
  // The native request body for a client's OpenAI chat request body; never fails.
  nlohmann::json (*translate)(const nlohmann::json& openai_body);
  ChatAccumulator accumulator;  // what reads the answer
  // Whether a request with tools takes the native endpoint (else the OpenAI-compatible one).
  bool takes_tools;
  // Whether the native endpoint would silently drop part of what a request asks for (such a
  // request takes the OpenAI-compatible endpoint); null when it never does.
  bool (*weakens)(const nlohmann::json& openai_body);
};

// How a native download tells its progress.
enum class PullProgress : std::uint8_t {
  StreamedLines,  // the start answer streams NDJSON progress lines until the download ends
  PolledStatus,   // the start answer gives a job id whose status is asked for until it ends
};

// A provider's own model download, for the registry's downloads.
struct NativePull {
  std::string_view path;         // POST, appended to the base URL
  std::string_view status_path;  // GET, followed by the job id; empty when the answer streams the progress
  PullProgress progress;
};

// How the provider's own endpoints are reached.
struct NativeAccess {
  std::string base_url;              // without trailing "/"
  std::optional<std::string> token;  // as stored
  http::Headers headers;             // what its native download requests carry
};

// Who a provider is in the settings.
struct ProviderId {
  std::string label;         // "ollama", "lmstudio", or a custom provider's id: the records' `provider`
  std::string display_name;  // "Ollama", "LM Studio", or a custom provider's name
  bool enabled = true;
};

// One provider: a built-in Ollama or LM Studio, or a custom provider. The awaitables of its
// member functions refer to the provider, which must outlive them (hold its shared_ptr). Every
// call runs inside the caller's task and fails only with a text that reaches the user as it is.
class Provider {
 public:
  explicit Provider(ProviderId id) : id_(std::move(id)) {}
  virtual ~Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const std::string& label() const noexcept { return id_.label; }
  const std::string& display_name() const noexcept { return id_.display_name; }
  bool enabled() const noexcept { return id_.enabled; }

  // What a refresh reports for the provider while it is switched off; no request is made.
  virtual Inventory disabled_inventory() const = 0;
  // One pass over the provider's models. Never fails: a failure is the status's `error`.
  virtual boost::asio::awaitable<Inventory> inventory() = 0;
  // Success is the JSON value the load route answers with.
  virtual boost::asio::awaitable<support::Result<nlohmann::json>> load(LoadSpec spec) = 0;
  virtual boost::asio::awaitable<support::Result<void>> unload(UnloadSpec spec) = 0;
  // Success is the JSON value the delete route answers with.
  virtual boost::asio::awaitable<support::Result<nlohmann::json>> remove(DeleteSpec spec) = 0;
  virtual boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(CapabilitiesSpec spec) = 0;
  // The native endpoints; null when the provider has none (its requests take the
  // OpenAI-compatible path).
  virtual const NativeChat* native_chat() const noexcept = 0;
  virtual const NativePull* native_pull() const noexcept = 0;
  // Where the native endpoints are and what their requests carry.
  virtual NativeAccess native_access() const = 0;

  // Whether the provider's server is an Ollama server at this moment. A custom provider of api
  // type "auto" asks its server on every call (no answer means no).
  virtual boost::asio::awaitable<bool> serves_ollama() = 0;
  // What serves_ollama() answers when the provider's kind alone tells (no request needed);
  // nullopt when only asking its server can tell (the default).
  virtual std::optional<bool> known_ollama() const noexcept { return std::nullopt; }
  // The download the provider's server offers at this moment; null when it offers none. The
  // built-in providers answer native_pull() (the default); a custom provider asks its server on
  // every call (what it asks depends on its api type).
  virtual boost::asio::awaitable<const NativePull*> pull_now();
  // The progress in percent of a load of `model` that the provider reports while it loads;
  // nullopt when it reports none (or has no such report at all, the default).
  virtual boost::asio::awaitable<std::optional<float>> load_progress(std::string model);

 private:
  ProviderId id_;
};

}  // namespace lumivane::adapters

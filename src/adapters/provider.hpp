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

// A provider's own chat endpoint, which the gateway uses in place of the OpenAI-compatible one.
struct NativeChat {
  std::string_view path;  // POST, appended to the base URL
  StreamFormat format;    // of the answer, which is always streamed
  // The native request body for a client's OpenAI chat request body; never fails.
  nlohmann::json (*translate)(const nlohmann::json& openai_body);
};

// A provider's own model download, for the registry's downloads.
struct NativePull {
  std::string_view path;         // POST, appended to the base URL
  std::string_view status_path;  // GET, followed by the job id; empty when the answer streams the progress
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

 private:
  ProviderId id_;
};

}  // namespace lumivane::adapters

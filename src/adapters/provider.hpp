#pragma once
// What every provider adapter hands back, whatever its wire format: the inventory of one pass,
// the headers and clients its requests go out with, and the failure texts they share.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "json/source.hpp"
#include "state/status.hpp"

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

// "{prefix}{code} {reason} {body}": a refused call with the status code, its standard reason
// phrase (none for a code without one) and the answer body as received.
std::string status_failure(std::string_view prefix, int status, std::string_view body);

}  // namespace lumivane::adapters

#pragma once
// What every provider adapter hands back, whatever its wire format: the inventory of one pass,
// and the headers and clients its requests go out with.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "state/status.hpp"

namespace lumivane::adapters {

// One provider's models and status from one pass; an inventory call never fails (a failure
// is the status's `error`).
struct Inventory {
  std::vector<state::ModelRecord> models;
  state::ProviderStatus status;
};

// {"Authorization": value}, or empty when a byte of `value` is below 0x20 (TAB excepted) or
// is 0x7F. Bytes from 0x80 up are kept (UTF-8 goes out as its bytes).
http::Headers authorization_header(std::string value);

// {"Authorization": "Bearer <token>"} for a token with its leading and trailing Unicode white
// space trimmed; empty for no token, a blank token, or one that cannot be a header value.
http::Headers bearer_headers(std::optional<std::string_view> token);

// A client with these limits and default headers.
http::Client make_client(std::optional<std::chrono::milliseconds> connect,
                         std::optional<std::chrono::milliseconds> total, http::Headers headers = {});

}  // namespace lumivane::adapters

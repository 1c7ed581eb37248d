#pragma once
// The LM Studio adapter.
#include "http/client.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::adapters::lmstudio {

// ---- clients and headers -----------------------------------------------------------------
// LM Studio clients carry no default headers: every request adds auth_headers() itself.

// Inventory, unloads and other short calls: connect 2 s, total 8 s. Nothing is read from
// the settings.
http::Client client(const config::Settings& settings);
// The model load request: connect 5 s and no total limit.
http::Client load_client();

// {"Authorization": "Bearer <lmstudio_token>"} with the token exactly as stored (not
// trimmed; an empty token gives "Bearer "); empty when no token is stored or when it
// cannot be a header value.
http::Headers auth_headers(const config::Settings& settings);

}  // namespace lumivane::adapters::lmstudio

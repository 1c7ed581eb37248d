#pragma once
// The LM Studio inventory: LM Studio's native model list as model records and a provider
// status, one record per model.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/provider.hpp"
#include "state/status.hpp"

namespace lumivane::adapters::lmstudio::inventory {

// The (records, status) pair that every provider inventory yields.
using adapters::Inventory;

inline constexpr std::string_view kCannotReach = "Cannot reach LM Studio";
inline constexpr std::string_view kVersion = "LM Studio";

// GET {lmstudio_url}/api/v1/models with the LM Studio token. Never fails: "Cannot reach LM
// Studio", "LM Studio HTTP 500 Internal Server Error" or the decoding failure become the
// status's `error`. `enabled` reports `lmstudio_enabled`; a disabled provider is fetched all
// the same (skipping it is the caller's decision).
boost::asio::awaitable<Inventory> fetch(const config::Settings& settings);
// The same for a server; `enabled` is only reported.
boost::asio::awaitable<Inventory> fetch(Server server, bool enabled);

// The record of one model row; none for a row without a usable name (`key`, else `id`).
std::optional<state::ModelRecord> record_from_row(const LoadedModel& row);

// One record per `id`: a later record replaces the kept one only when it ranks higher
// (loaded 3, loading or processing 2, else 1); ids keep the order they were first seen in.
std::vector<state::ModelRecord> dedupe_by_id(std::vector<state::ModelRecord> records);

}  // namespace lumivane::adapters::lmstudio::inventory

/*
 * Turns LM Studio's model list into the model records and the provider status of one refresh.
 * fetch requests and decodes the list, record_from_row flattens each row together with its first
 * loaded instance, and dedupe_by_id leaves one record per id before the counts are taken. Each
 * failure ends fetch early with a not-connected inventory that carries the reason.
 */
#include "adapters/lmstudio/inventory.hpp"

#include <algorithm>
#include <unordered_map>

#include "adapters/model_meta.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::lmstudio::inventory {

namespace {

bool state_is(const std::optional<std::string>& state, std::string_view text) {
  return state && support::iequals_ascii(*state, text);
}

// The numbers are put back into a JSON object so that progress_from_json applies its usual key
// order and scaling: with no progress and a load_progress of 0.42 the result is 42.
float instance_percent(const InstanceInfo& instance) {
  const nlohmann::json progress{
      {"progress", instance.progress ? nlohmann::json(*instance.progress) : nlohmann::json(nullptr)},
      {"load_progress", instance.load_progress ? nlohmann::json(*instance.load_progress) : nlohmann::json(nullptr)},
      {"loading_progress",
       instance.loading_progress ? nlohmann::json(*instance.loading_progress) : nlohmann::json(nullptr)}};
  return progress_from_json(progress).value_or(0.0f);
}

// The order of the tests matters: a record that is both loaded and processing ranks as loaded.
int rank(const state::ModelRecord& r) {
  if (r.loaded) return 3;
  if (r.loading || r.processing) return 2;
  return 1;
}

}  // namespace

std::optional<state::ModelRecord> record_from_row(const LoadedModel& row) {
  // The id is used only when the key is absent; a row with an empty key is dropped even if it has
  // an id.
  const std::optional<std::string>& name = row.key ? row.key : row.id;
  if (!name || name->empty()) return std::nullopt;
  const InstanceInfo* first = row.first_instance();

  state::ModelRecord r;
  r.id = "lmstudio:" + *name;
  r.name = *name;
  r.provider = "lmstudio";
  // A listed instance counts as loaded whatever its state, so a row whose first instance is still
  // loading gets both loaded and loading set.
  r.loaded = state_is(row.state, "loaded") || first != nullptr;
  r.loading = is_loading_state(row.state) || (first && is_loading_state(first->state));
  // Row and instance may each report progress, or neither; a missing value counts as 0, so the
  // larger one is the better known.
  r.load_percent = std::max(row_load_percent(row), first ? instance_percent(*first) : 0.0f);
  r.context_length = context_length_from_row(row);
  if (row.instance_id)
    r.instance_id = row.instance_id;
  else if (first)
    r.instance_id = first->id;
  // The row's own flag comes first, then the first instance's, and the state text decides only
  // when both are absent.
  if (row.processing)
    r.processing = *row.processing;
  else if (first && first->processing)
    r.processing = *first->processing;
  else
    r.processing = state_is(row.state, "processing");
  r.queue_count = row.queue ? *row.queue : (first && first->queue) ? *first->queue : 0;
  r.prompt_tokens = row.prompt_tokens.value_or(0);
  r.completion_tokens = row.completion_tokens.value_or(0);
  r.tokens_per_sec = row.tokens_per_second.value_or(0.0f);
  auto meta = model_meta::infer_lmstudio_meta(*name);
  r.format = std::move(meta.format);
  r.quantization = std::move(meta.quantization);
  r.parameter_size = std::move(meta.parameter_size);
  r.load_config = load_config_from_row(row);
  return r;
}

std::vector<state::ModelRecord> dedupe_by_id(std::vector<state::ModelRecord> records) {
  std::vector<state::ModelRecord> kept;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& r : records) {
    // The map holds positions in `kept`, not pointers, because push_back may move the elements.
    // For three records of one id with ranks 1, 3 and 2, the second replaces the first in its
    // place and the third is dropped; on equal ranks the earlier one stays.
    auto [it, inserted] = slot.try_emplace(r.id, kept.size());
    if (inserted) {
      kept.push_back(std::move(r));
    } else if (rank(r) > rank(kept[it->second])) {
      kept[it->second] = std::move(r);
    }
  }
  return kept;
}

boost::asio::awaitable<Inventory> fetch(Server server, bool enabled) {
  http::Request req;
  req.url = server.base_url + "/api/v1/models";
  req.headers = auth_headers(server.token);
  const http::Client c = make_client(server.limits.calls);

  auto streamed = co_await c.stream(std::move(req));
  if (!streamed) co_return not_connected(std::string(kCannotReach), enabled);
  // The status is checked before the body is read, so an error reply is reported by its status
  // text alone.
  if (!streamed->is_success())
    co_return not_connected("LM Studio HTTP " + http::status_text(streamed->status()), enabled);
  auto body = co_await streamed->read_all();
  if (!body) co_return not_connected(std::move(body).error().text, enabled);
  LoadedResponse list;
  try {
    list = json::read_text<LoadedResponse>(*body);
  } catch (const json::ReadError& e) {
    co_return not_connected(decoding_failure(e), enabled);
  }

  std::vector<state::ModelRecord> records;
  if (list.models) {
    for (const auto& row : *list.models)
      if (auto r = record_from_row(row)) records.push_back(std::move(*r));
  }
  Inventory inv;
  inv.models = dedupe_by_id(std::move(records));
  inv.status.connected = true;
  // Both counts are taken after the duplicates are gone and so agree with the records returned.
  inv.status.model_count = inv.models.size();
  inv.status.loaded_count = static_cast<std::uint64_t>(
      std::count_if(inv.models.begin(), inv.models.end(), [](const auto& m) { return m.loaded; }));
  inv.status.version = std::string(kVersion);
  inv.status.enabled = enabled;
  co_return inv;
}

boost::asio::awaitable<Inventory> fetch(const config::Settings& settings) {
  return fetch(Server::of(settings), settings.lmstudio_enabled);
}

}  // namespace lumivane::adapters::lmstudio::inventory

#pragma once
// What clients see of the providers and their models: the status snapshot and its parts,
// the boot-time provider scan progress and download jobs. Written as JSON only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace lumivane::state {

struct ProviderStatus {
  bool connected = false;
  std::optional<std::string> error;
  std::uint64_t model_count = 0;
  std::uint64_t loaded_count = 0;
  std::optional<std::string> version;
  bool enabled = false;
  std::optional<std::string> backend;
  static const json::Record& json_record();
  bool operator==(const ProviderStatus&) const = default;
};

struct ModelActiveRequest {
  std::string id;
  std::string phase;
  float progress_percent = 0;
  std::uint64_t completion_tokens = 0;
  float tokens_per_sec = 0;
  static const json::Record& json_record();
  bool operator==(const ModelActiveRequest&) const = default;
};

struct ModelRecord {
  std::string id;  // "{provider}:{name}"
  std::string name;
  std::string provider;
  bool loaded = false;
  bool loading = false;
  float load_percent = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> expires_at;
  std::optional<std::string> instance_id;
  bool processing = false;
  std::uint32_t queue_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  float tokens_per_sec = 0;
  std::string phase;
  std::optional<nlohmann::json> load_config;
  std::optional<std::string> format;
  std::optional<std::string> quantization;
  std::optional<std::string> parameter_size;
  std::optional<std::string> family;
  std::vector<ModelActiveRequest> active_requests;
  static const json::Record& json_record();
  bool operator==(const ModelRecord&) const = default;
};

struct ActivitySnapshot {
  bool any_processing = false;
  bool any_loading = false;
  std::uint32_t total_queue = 0;
  std::uint64_t total_prompt_tokens = 0;
  std::uint64_t total_completion_tokens = 0;
  static const json::Record& json_record();
  bool operator==(const ActivitySnapshot&) const = default;
};

struct StatusSnapshot {
  ProviderStatus ollama;
  ProviderStatus lmstudio;
  std::vector<ModelRecord> models;
  ActivitySnapshot activity;
  std::string updated_at;
  // Custom provider id -> status; std::map keeps the ids in ascending byte order.
  std::map<std::string, ProviderStatus> custom;

  // Both providers not connected and not enabled, no models, zero totals, stamped now.
  static StatusSnapshot defaults();
  static const json::Record& json_record();
  bool operator==(const StatusSnapshot&) const = default;
};

struct ProviderScan {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::vector<std::string> pending;
  bool finished = false;
  static const json::Record& json_record();
  bool operator==(const ProviderScan&) const = default;
};

struct PullJob {
  std::string job_id;
  std::string provider;
  std::string model;
  std::string status;
  std::uint64_t total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  float percent = 0;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::string updated_at;
  static const json::Record& json_record();
  bool operator==(const PullJob&) const = default;
};

// The snapshot's JSON text (what the live channel carries).
std::string snapshot_to_json(const StatusSnapshot& s);

}  // namespace lumivane::state

#pragma once
// What /api/show said about each loaded model, kept from one inventory pass to the next while
// /api/tags reports the model with the same digest and modification time.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace lumivane::adapters::ollama {

struct PsModel;

// A model's version as /api/tags reports it.
struct ShowKey {
  std::string digest;
  std::string modified_at;
  bool operator==(const ShowKey&) const = default;
};

// Only definite answers are kept (a 2xx answer that reads, whether its parameters gave a load
// configuration or not); a failed request is asked again on the next pass. Used on one thread.
class ShowCache {
 public:
  // The load configuration of an earlier answer for `name` under `key` (itself none when that
  // answer gave none); nothing when there is no answer under that key.
  std::optional<std::optional<nlohmann::json>> find(const std::string& name, const ShowKey& key) const;
  void store(std::string name, ShowKey key, std::optional<nlohmann::json> load_config);
  // Drops the answers of models that are no longer loaded.
  void retain(const std::map<std::string, PsModel>& loaded);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    ShowKey key;
    std::optional<nlohmann::json> load_config;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lumivane::adapters::ollama

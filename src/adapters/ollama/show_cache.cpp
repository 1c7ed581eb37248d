/*
 * Keeps one answer per model name, tagged with the version it was given for, so a changed version
 * reads as a miss and the next store replaces it.
 */
#include "adapters/ollama/show_cache.hpp"

#include <utility>

#include "adapters/ollama/ollama.hpp"

namespace lumivane::adapters::ollama {

std::optional<std::optional<nlohmann::json>> ShowCache::find(const std::string& name, const ShowKey& key) const {
  const auto it = entries_.find(name);
  if (it == entries_.end() || it->second.key != key) return std::nullopt;
  // A hit may hold an empty inner value, which differs from a miss.
  return it->second.load_config;
}

void ShowCache::store(std::string name, ShowKey key, std::optional<nlohmann::json> load_config) {
  entries_.insert_or_assign(std::move(name), Entry{std::move(key), std::move(load_config)});
}

void ShowCache::retain(const std::map<std::string, PsModel>& loaded) {
  std::erase_if(entries_, [&](const auto& entry) { return !loaded.contains(entry.first); });
}

}  // namespace lumivane::adapters::ollama

#pragma once
// The filters and sort orders of a registry search.
//
// Every order puts rows by their tier first (except "size" and "name", which use it to break
// ties): 0 for catalogue rows (Ollama and official), 1 for other official rows, 2 for the
// rest. Sorts are stable: rows that compare equal keep their order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/records.hpp"

namespace lumivane::registry {

// 0, 1 or 2 as above.
int tier_of(const SearchResult& row) noexcept;

// The rows that pass the query's provider, format and task filters, sorted by its order.
std::vector<SearchResult> apply_search_filters(std::vector<SearchResult> rows, const SearchQuery& query);

// The query's filters, prepared once for many rows.
class SearchFilter {
 public:
  explicit SearchFilter(const SearchQuery& query);
  bool passes(const SearchResult& row) const;
  // How many of `rows` pass.
  std::size_t count(const std::vector<SearchResult>& rows) const;

 private:
  bool lmstudio_only_ = false;
  std::optional<std::string> format_;  // lower-cased, not empty
  std::optional<std::string> task_;    // lower-cased, not empty
};

// A row matches a format when one of its formats equals it (ASCII case ignored), or else one
// of its tags, lower-cased, contains it lower-cased.
bool matches_format_filter(const std::vector<std::string>& formats, const std::vector<std::string>& tags,
                           std::string_view format);
// A row matches a task when its pipeline tag, or else one of its tags, lower-cased, contains
// the task lower-cased.
bool matches_task_filter(const std::optional<std::string>& pipeline_tag, const std::vector<std::string>& tags,
                         std::string_view task);

// Sorts `rows` in place by `sort`: "newest", "size", "name"; anything else "popular".
void sort_search_results(std::vector<SearchResult>& rows, std::string_view sort);

}  // namespace lumivane::registry

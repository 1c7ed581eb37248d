#pragma once
// The records that the model registry exchanges with the dashboard: the search query, the
// search reply, one row of a search and one downloadable variant of a model.
//
// Rows and variants are written with every key, in declaration order, absent values as null
// and empty lists as []; the reply leaves out `warning` when there is none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "support/result.hpp"

namespace lumivane::registry {

// The query string of a search (read by the management API). Unknown keys are ignored.
struct SearchQuery {
  std::string q;                        // search words; blank means browse mode
  std::optional<std::string> provider;  // "ollama", "lmstudio", "huggingface", else every source
  std::optional<std::string> format;    // format filter, also sent to the Hub
  std::optional<std::string> task;      // task filter
  std::string sort = "popular";         // "popular", "newest", "size", "name"
  std::uint64_t offset = 0;             // first row of the window
  std::uint64_t limit = 10;             // rows in the window (0 counts as 1, above 100 as 100)

  static const json::Record& json_record();
};

// One downloadable variant of a model.
struct QuantVariant {
  std::string filename;  // a file name, a repository id or an Ollama name:tag
  std::string quant;     // "Q4_K_M", "4BIT", a tag, or "default"
  std::optional<std::uint64_t> size_bytes;
  std::string format;                  // "GGUF", "MLX", "ollama", ...
  std::optional<std::string> repo_id;  // the repository holding it, when not the row's own

  bool operator==(const QuantVariant&) const = default;
  static const json::Record& json_record();
};

// One row of a search: a catalogue model, a Hub repository, or a family of Hub repositories.
struct SearchResult {
  std::string id;      // "ollama:{name}" or "hf:{owner/repo}"
  std::string name;    // catalogue name or owner/repo
  std::string source;  // "ollama" or "huggingface"
  std::optional<std::string> description;
  std::optional<std::string> size_text;  // "4.9GB" (catalogue), "7B" (Hub)
  std::vector<std::string> tags;
  std::optional<std::uint64_t> pulls;
  std::optional<std::uint64_t> downloads;
  std::optional<std::string> url;
  std::vector<std::string> pullable_via;  // "lmstudio", "ollama"
  std::optional<std::string> pipeline_tag;
  std::vector<std::string> formats;
  std::optional<std::string> license;
  std::optional<std::string> quantization;
  bool official = false;
  std::optional<std::string> updated_at;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> architecture;
  std::optional<std::string> pull_name;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> display_name;     // families only
  std::optional<std::uint32_t> variant_count;  // families only
  std::vector<std::string> sibling_repo_ids;   // families only
  std::vector<QuantVariant> quant_variants;    // families only

  bool operator==(const SearchResult&) const = default;
  static const json::Record& json_record();
};

// The reply of a search.
struct SearchResponse {
  std::vector<SearchResult> results;
  std::uint64_t total = 0;
  bool has_more = false;
  std::optional<std::string> warning;
};

// {"results":[...],"total":n,"has_more":b} and "warning" last when there is one.
std::string response_json(const SearchResponse& response);

}  // namespace lumivane::registry

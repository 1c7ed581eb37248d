#pragma once
// The model details: everything the dashboard shows when a model of the model browser is
// opened. A Hub repository is described by the Hub (hf_details.hpp), a model of the built-in
// Ollama catalogue by the catalogue and the library site (ollama_details.hpp); both give one
// ModelDetails.
//
// Ids from the query reach outgoing addresses only as percent-encoded path segments
// (details_io.hpp): a repository id segment by segment, a catalogue name as one segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/reader.hpp"
#include "registry/endpoints.hpp"
#include "registry/records.hpp"
#include "support/result.hpp"

namespace lumivane::registry {

// The query string of the details route (read by the management API). Unknown keys are ignored.
struct DetailsQuery {
  std::string source;                   // "ollama" or "huggingface", compared exactly
  std::string id;                       // "ollama:llama3.1", "hf:owner/repo", "owner/repo", ...
  std::optional<std::string> siblings;  // other repositories of a grouped family, comma-separated

  static const json::Record& json_record();
};

// The pieces of `siblings` between commas, each trimmed of white space; empty pieces dropped,
// order and repeats kept. None gives an empty list.
std::vector<std::string> sibling_list(const std::optional<std::string>& siblings);

// The reply of the details route: written with every key, in this order, absent values as
// null and empty lists as [].
struct ModelDetails {
  std::string id;
  std::string source;  // "huggingface" or "ollama"
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> downloads;
  std::optional<std::string> license;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> url;
  std::optional<std::string> model_card;
  std::optional<std::uint64_t> pulls;
  std::vector<std::string> formats;
  std::optional<std::string> readme_md;
  std::vector<QuantVariant> quant_variants;
  std::optional<std::uint64_t> likes;
  std::vector<SearchResult> related_models;
  std::optional<std::string> pull_repo_id;  // the repository to download from, when not the model's own

  bool operator==(const ModelDetails&) const = default;
  static const json::Record& json_record();
};

// The details of one model from `source`: "ollama" for the catalogue, "huggingface" for the
// Hub (with the family's other repositories), anything else fails with "Unsupported source: {}".
// Must run on the runtime's event loop.
boost::asio::awaitable<support::Result<ModelDetails>> fetch_model_details(std::string source, std::string id,
                                                                          std::vector<std::string> siblings,
                                                                          Endpoints endpoints);

}  // namespace lumivane::registry

#pragma once
// The Hugging Face side of the model details: one repository's record from the Hub (with its
// file list and sizes), the downloadable variants its files make, a companion "-GGUF"
// repository when the repository itself offers none, the variants of the family's other
// repositories merged in, the README, and a few related models of the same author.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "json/reader.hpp"
#include "registry/details.hpp"
#include "registry/endpoints.hpp"
#include "registry/records.hpp"
#include "support/result.hpp"

namespace lumivane::registry::hf_details {

// Quantisation tokens looked for in an upper-cased GGUF file name, tried in this order (a token
// that contains another one stands before it).
inline constexpr std::array<std::string_view, 34> GGUF_FILE_QUANT_TOKENS = {
    "IQ1_S",  "IQ1_M",  "IQ2_XXS", "IQ2_XS", "IQ2_S",  "IQ2_M",  "IQ3_XXS", "IQ3_XS", "IQ3_S",
    "IQ3_M",  "IQ4_XS", "IQ4_NL",  "Q2_K_S", "Q2_K",   "Q3_K_S", "Q3_K_M",  "Q3_K_L", "Q3_K_XL",
    "Q4_0",   "Q4_1",   "Q4_K_S",  "Q4_K_M", "Q4_K_L", "Q4_K",   "Q5_0",    "Q5_1",   "Q5_K_S",
    "Q5_K_M", "Q5_K",   "Q6_K",    "Q8_0",   "BF16",   "F16",    "F32",
};

// Bounds on what one details request reads from the Hub: a repository's record (its file list
// included), its README, and the number of the family's other repositories fetched.
inline constexpr std::size_t MAX_DETAIL_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_README_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_SIBLING_FETCHES = 10;
// Related models: the author's models asked for, and the most kept.
inline constexpr std::size_t RELATED_PAGE_SIZE = 12;
inline constexpr std::size_t MAX_RELATED = 5;

// The model card's metadata. The Hub writes a one-entry `language` or `tags` as a single text:
// that reads as a one-element list; a member of any other unexpected type reads as absent, and
// so does a `cardData` that is not an object.
struct HfCardData {
  std::optional<std::vector<std::string>> language;
  std::optional<std::string> license;
  std::optional<std::vector<std::string>> tags;

  bool operator==(const HfCardData&) const = default;
};

// One file of a repository.
struct HfSibling {
  std::string rfilename;              // path inside the repository; required
  std::optional<std::uint64_t> size;  // bytes (the detail request asks for sizes)

  static const json::Record& json_record();
};

// One repository's record, under the Hub's own keys. A wrong type anywhere but in `cardData`
// fails the whole record.
struct HfModelDetail {
  std::optional<HfCardData> card_data;  // "cardData"
  std::vector<std::string> tags;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> license;
  std::optional<std::string> library_name;
  std::vector<HfSibling> siblings;

  static const json::Record& json_record();
};

// Reads a repository's record from the Hub's JSON text; fails with "error decoding response
// body: ..." (with the reader's position).
support::Result<HfModelDetail> read_model_detail(std::string_view body);

// GET {hub}/api/models/{repo}?blobs=true. Fails with the client's text when no answer came,
// with "HuggingFace details failed: {status} {reason}" for a status outside 2xx, with "error
// decoding response body: ..." for a body that is not a repository record or is longer than
// MAX_DETAIL_BYTES, and with "Invalid repository id: {repo}" for an id with an empty, "." or
// ".." segment (no request is made).
boost::asio::awaitable<support::Result<HfModelDetail>> fetch_hf_model_detail(http::Client client,
                                                                             std::string hub_base_url,
                                                                             std::string repo_id);

// Whether the Hub answers the repository's record.
boost::asio::awaitable<bool> hf_model_exists(http::Client client, std::string hub_base_url, std::string repo_id);

// The repository whose files are offered for download and its record: the repository itself
// when its files make variants, else the first companion ("{id}-GGUF", "{id}-gguf") that exists
// and whose files make variants, else the repository itself.
struct PullSource {
  std::string repo_id;
  HfModelDetail detail;
};
boost::asio::awaitable<support::Result<PullSource>> resolve_hf_pull_source(http::Client client,
                                                                           std::string hub_base_url,
                                                                           std::string repo_id);

// The downloadable variants of a repository's files: GGUF files by the first token of
// GGUF_FILE_QUANT_TOKENS in their name, ".mlx" files, and for an MLX repository without GGUF
// variants the repository as a whole (its ".safetensors" sizes summed). Sorted by format and
// quant; a variant without a size takes the next one's when both have the same format and
// quant (the parts of a split model).
std::vector<QuantVariant> collect_quant_variants(const HfModelDetail& detail, std::string_view repo_id);

// "4BIT", "5BIT", "6BIT", "8BIT", "BF16", "FP16" or "FP32" from a name that mentions it.
std::optional<std::string> mlx_quant_from_name(std::string_view name);

// "Languages: a, b" and "Tags: c, d", each when present, joined by a line feed.
std::string model_card_text(const HfCardData& card);

// The details of a Hub repository: `id` is "hf:owner/repo", "huggingface/owner/repo" or
// "owner/repo"; `siblings` are the family's other repositories, whose variants are merged in.
boost::asio::awaitable<support::Result<ModelDetails>> fetch_hf_details(std::string id,
                                                                       std::vector<std::string> siblings,
                                                                       Endpoints endpoints);

}  // namespace lumivane::registry::hf_details

namespace lumivane::registry {

// Whether a fetched README is an error page or empty rather than a README: blank, a JSON
// object with an "error" or "message" key, or an HTML page ("<!DOCTYPE", "<html").
bool is_error_like_content(std::string_view text);

}  // namespace lumivane::registry

namespace lumivane::json {

template <>
struct Codec<std::optional<registry::hf_details::HfCardData>> {
  static void read(Source& s, std::optional<registry::hf_details::HfCardData>& v);
  static void write(Writer& w, const std::optional<registry::hf_details::HfCardData>& v);
};

}  // namespace lumivane::json

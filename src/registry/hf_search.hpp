#pragma once
// The Hugging Face Hub side of the registry search: the registry's HTTP client, one page of
// the Hub's model list and its Link header, the Hub's model record, and the rows a page of
// models becomes.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "registry/endpoints.hpp"
#include "registry/records.hpp"
#include "support/result.hpp"

namespace lumivane::registry::hf_search {

// Hub tasks that browse mode leaves out (compared without ASCII case).
inline constexpr std::array<std::string_view, 13> EXCLUDED_BROWSE_PIPELINE_TAGS = {
    "sentence-similarity",
    "feature-extraction",
    "fill-mask",
    "token-classification",
    "text-classification",
    "object-detection",
    "image-classification",
    "automatic-speech-recognition",
    "text-to-speech",
    "audio-classification",
    "depth-estimation",
    "image-segmentation",
    "unconditional-image-generation",
};

// Hub owners whose pullable repositories count as official (compared without ASCII case).
inline constexpr std::array<std::string_view, 10> OFFICIAL_HF_OWNERS = {
    "meta",      "qwen",       "nvidia",      "google",      "mistralai",
    "microsoft", "meta-llama", "ibm-granite", "huggingface", "deepseek-ai",
};

// Every registry request ends within this time, its body included.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{12};
// Bounds on one page of the model list: its body and its number of models (the Hub itself
// gives at most 1000 a page). A page beyond either fails as a whole.
inline constexpr std::size_t MAX_PAGE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_PAGE_MODELS = 1000;
// Of a failed answer's body at most this many bytes are read: a shorter body goes into the
// error text, a longer one is left out.
inline constexpr std::size_t ERROR_BODY_LIMIT = 200;

// One model of the Hub's list, under the Hub's own keys.
struct HfModel {
  std::string id;  // owner/repository; required
  std::optional<std::uint64_t> likes;
  std::optional<std::uint64_t> downloads;
  std::vector<std::string> tags;  // missing: empty; null fails the page
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;
  std::optional<std::string> last_modified;  // "lastModified", as received

  static const json::Record& json_record();
};

// One page of the model list and the address of the next one.
struct HfPage {
  std::vector<HfModel> models;
  // Only an address on the Hub's own scheme, host and port; a Link elsewhere counts as none.
  std::optional<std::string> next;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A client for registry requests: REQUEST_TIMEOUT per request, the registry User-Agent, and
// no redirect followed to another origin (that 3xx answer is the answer).
http::Client hf_http_client();

// GET {hub}/api/models with `pairs` as the query (in order, form-encoded). Fails with the HTTP
// client's text when no answer arrives, with "error decoding response body: ..." when a 2xx
// body is not a list of models, and for any other status with "HuggingFace search failed: "
// followed by "429 Too Many Requests" for 429, else the status ("503 Service Unavailable")
// and, when the body has 1 to 199 bytes, a blank and the body (control characters escaped).
boost::asio::awaitable<support::Result<HfPage>> fetch_hf_models_page(http::Client client, std::string hub_base_url,
                                                                     Pairs pairs);

// The same for a page at an address taken from a Link header (used as it stands).
boost::asio::awaitable<support::Result<HfPage>> fetch_hf_page_at(http::Client client, std::string hub_base_url,
                                                                 std::string url);

// The query text of `pairs`: "k=v&k=v", form-encoded (space as "+").
std::string encode_query(const Pairs& pairs);

// The address of the part of a Link header marked rel="next" (or rel=next): the first such
// comma-separated part, before its ";", trimmed, without the angle brackets.
std::optional<std::string> parse_hf_next_link(std::string_view link_header);

// Whether `url` is on the scheme, host and port of `base` (absolute http(s) addresses with a
// plain host name or address and no user information; ports compared with their defaults).
bool same_origin(std::string_view url, std::string_view base);

// The failure of a page answered with status 429, whatever its body; no other failure gives
// this text (another status gives its own number, a transport failure no status).
inline constexpr std::string_view RATE_LIMITED_FAILURE = "HuggingFace search failed: 429 Too Many Requests";

// The escaped form of a text for log lines: control characters as \n, \r, \t or \u{..}.
std::string escape_controls(std::string_view text);

// The rows of one page: in browse mode only the browse candidates; grouped into families.
std::vector<SearchResult> map_hf_page(const std::vector<HfModel>& models, bool browse, const Endpoints& endpoints);

// Browse mode shows a model unless its task is excluded, and only when it can be pulled.
bool is_popular_browse_candidate(const HfModel& model);

// The search row of one Hub model.
SearchResult hf_model_to_search_result(const HfModel& model, const Endpoints& endpoints);

// Whether LM Studio can download a repository of these formats, id, library and tags (it
// holds GGUF or MLX weights).
bool has_pullable_format(const std::vector<std::string>& formats, std::string_view repo_id,
                         std::optional<std::string_view> library_name, const std::vector<std::string>& tags);

// Repositories that may hold GGUF conversions of `repo_id`: none when it already names GGUF,
// else "{id}-GGUF" and "{id}-gguf".
std::vector<std::string> gguf_repo_candidates(std::string_view repo_id);

}  // namespace lumivane::registry::hf_search

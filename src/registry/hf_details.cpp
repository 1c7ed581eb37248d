/*
 * Gathers what can be shown and downloaded for one Hub repository. fetch_hf_details drives the
 * work: it settles which repository supplies the files, turns that record's file list into
 * variants, merges in those of the sibling repositories, and asks last for the README and related
 * models. A bad id or a failure while settling the source ends the call with an error, whereas a
 * failing sibling is only logged and a failing README or related query leaves its part empty. The
 * JSON functions turn the Hub's record into the structs used on the way, with a lenient codec for
 * the model card.
 */
#include "registry/hf_details.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/model_meta.hpp"
#include "http/status.hpp"
#include "registry/details_io.hpp"
#include "registry/grouping.hpp"
#include "registry/hf_search.hpp"
#include "registry/text_keys.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::hf_details {

using json::field;
using json::Presence;

// The record is built on the first call and shared by later ones. A file without a name is useless
// to the variant search, so rfilename is the one member with no Presence given, while a missing
// size is tolerated.
const json::Record& HfSibling::json_record() {
  static const json::Record r =
      json::record<HfSibling>("HfSibling", {
                                               field<&HfSibling::rfilename>("rfilename"),
                                               field<&HfSibling::size>("size", Presence::Optional),
                                           });
  return r;
}

// The two lists are plain vectors, not optionals, and the code below loops over them without a
// test; hence Defaulted where the single values have Optional.
const json::Record& HfModelDetail::json_record() {
  static const json::Record r = json::record<HfModelDetail>(
      "HfModelDetail", {
                           field<&HfModelDetail::card_data>("cardData", Presence::Optional),
                           field<&HfModelDetail::tags>("tags", Presence::Defaulted),
                           field<&HfModelDetail::downloads>("downloads", Presence::Optional),
                           field<&HfModelDetail::likes>("likes", Presence::Optional),
                           field<&HfModelDetail::pipeline_tag>("pipeline_tag", Presence::Optional),
                           field<&HfModelDetail::license>("license", Presence::Optional),
                           field<&HfModelDetail::library_name>("library_name", Presence::Optional),
                           field<&HfModelDetail::siblings>("siblings", Presence::Defaulted),
                       });
  return r;
}

namespace {

constexpr std::string_view kLogTarget = "lumivane::registry";
constexpr std::string_view kUndecodable = "error decoding response body: ";

// The view points into the caller's string, so `s` must outlive every use of the result; do not
// pass a temporary.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

http::Request hub_get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers.set("User-Agent", std::string(USER_AGENT));
  return request;
}

std::string invalid_id(std::string_view repo_id) { return "Invalid repository id: " + std::string(repo_id); }

// The tag or library name must equal the word apart from case; a tag such as "mlx-community" does
// not count. File names are not consulted here.
bool is_mlx_repository(const HfModelDetail& detail) {
  if (detail.library_name &&
      (support::iequals_ascii(*detail.library_name, "mlx") || support::iequals_ascii(*detail.library_name, "mlx_lm")))
    return true;
  return std::any_of(detail.tags.begin(), detail.tags.end(),
                     [](const std::string& tag) { return support::iequals_ascii(tag, "mlx"); });
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The README of the requested repository, unless it cannot be had or looks like an error page.
boost::asio::awaitable<std::optional<std::string>> fetch_readme(http::Client client, std::string hub_base_url,
                                                                std::string repo_path) {
  http::Request request = hub_get(hub_base_url + "/" + repo_path + "/raw/main/README.md");
  http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
  // No answer, a refusal and a missing README are treated alike: the details are still useful
  // without one.
  if (!sent || !sent->is_success()) co_return std::nullopt;
  http::StreamResponse response = std::move(*sent);
  support::Result<std::string, details_io::ReadFailure> body =
      co_await details_io::read_bounded(response, MAX_README_BYTES);
  // A README longer than MAX_README_BYTES is left out altogether, not cut short.
  if (!body) co_return std::nullopt;
  std::string text = support::utf8_lossy(*body);
  if (is_error_like_content(text)) co_return std::nullopt;
  co_return text;
}

// Up to MAX_RELATED pullable models of the repository's author, the repository left out.
boost::asio::awaitable<std::vector<SearchResult>> fetch_related(http::Client client, Endpoints endpoints,
                                                                std::string repo_id) {
  std::vector<SearchResult> related;
  // For "acme/Tiny-3B" this is "acme". Without a slash, find gives npos and the whole id is taken
  // as the author.
  const std::string author = repo_id.substr(0, repo_id.find('/'));
  if (author.empty()) co_return related;
  hf_search::Pairs pairs;
  pairs.emplace_back("author", author);
  // More models are asked for than are kept (12 against 5), because the loop below drops the
  // repository itself and models without a pullable format.
  pairs.emplace_back("limit", std::to_string(RELATED_PAGE_SIZE));
  pairs.emplace_back("full", "false");
  support::Result<hf_search::HfPage> page =
      co_await hf_search::fetch_hf_models_page(std::move(client), endpoints.hf_base_url, std::move(pairs));
  if (!page) co_return related;
  for (const hf_search::HfModel& model : page->models) {
    // Checked before each model is looked at, so the list holds the first MAX_RELATED suitable
    // models in the order the Hub returned them.
    if (related.size() == MAX_RELATED) break;
    if (model.id == repo_id) continue;
    const std::vector<std::string> formats =
        adapters::model_meta::infer_formats_from_tags_and_library(model.tags, model.library_name);
    if (!hf_search::has_pullable_format(formats, model.id, view_of(model.library_name), model.tags)) continue;
    related.push_back(hf_search::hf_model_to_search_result(model, endpoints));
  }
  co_return related;
}

// Keeps an id that is already set, as on the variant that stands for a whole MLX repository;
// variants made from single files come without one.
void fill_repo_id(std::vector<QuantVariant>& variants, const std::string& repo_id) {
  for (QuantVariant& v : variants)
    if (!v.repo_id) v.repo_id = repo_id;
}

}  // namespace

support::Result<HfModelDetail> read_model_detail(std::string_view body) {
  // The JSON reader reports errors by throwing; they are turned into a failed result here, so
  // callers have a single way to check for failure.
  try {
    return json::read_text<HfModelDetail>(body);
  } catch (const json::ReadError& e) {
    return support::fail(std::string(kUndecodable) + e.positioned());
  }
}

// The arguments are taken by value because the coroutine can suspend: they then live in its frame,
// where references or views to a caller's strings could dangle.
boost::asio::awaitable<support::Result<HfModelDetail>> fetch_hf_model_detail(http::Client client,
                                                                             std::string hub_base_url,
                                                                             std::string repo_id) {
  // The id becomes part of the URL, so it is checked first, and the path that the check returns is
  // what goes into the request.
  const std::optional<std::string> path = details_io::repo_path(repo_id);
  if (!path) co_return support::fail(invalid_id(repo_id));
  http::Request request = hub_get(hub_base_url + "/api/models/" + *path + "?blobs=true");
  http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
  if (!sent) co_return support::fail(std::move(sent.error().text));
  http::StreamResponse response = std::move(*sent);
  if (!response.is_success())
    co_return support::fail("HuggingFace details failed: " + http::status_text(response.status()));
  support::Result<std::string, details_io::ReadFailure> body =
      co_await details_io::read_bounded(response, MAX_DETAIL_BYTES);
  if (!body) {
    // An oversized body gets the same prefix as one that does not parse, while other read failures
    // pass on their own text unchanged.
    if (body.error().too_long) co_return support::fail(std::string(kUndecodable) + body.error().text);
    co_return support::fail(std::move(body.error().text));
  }
  co_return read_model_detail(*body);
}

boost::asio::awaitable<bool> hf_model_exists(http::Client client, std::string hub_base_url, std::string repo_id) {
  support::Result<HfModelDetail> detail =
      co_await fetch_hf_model_detail(std::move(client), std::move(hub_base_url), std::move(repo_id));
  // False covers each way the fetch can fail, such as a lost connection or an undecodable record,
  // not just a repository that the Hub does not know.
  co_return detail.has_value();
}

boost::asio::awaitable<support::Result<PullSource>> resolve_hf_pull_source(http::Client client,
                                                                           std::string hub_base_url,
                                                                           std::string repo_id) {
  support::Result<HfModelDetail> own = co_await fetch_hf_model_detail(client, hub_base_url, repo_id);
  if (!own) co_return support::fail(std::move(own.error()));
  // The test is on variants, not on files: a repository with only "model.gguf" and no MLX marks
  // yields none, since the name holds no known token, and so the companions are tried.
  if (!collect_quant_variants(*own, repo_id).empty()) {
    PullSource source{repo_id, std::move(*own)};
    co_return std::move(source);
  }
  std::vector<std::string> candidates = hf_search::gguf_repo_candidates(repo_id);
  for (std::string& candidate : candidates) {
    const bool exists = co_await hf_model_exists(client, hub_base_url, candidate);
    if (!exists) continue;
    support::Result<HfModelDetail> detail = co_await fetch_hf_model_detail(client, hub_base_url, candidate);
    // A candidate that does not answer the first check is skipped, but once it has answered, a
    // failure to fetch its record ends the whole resolution.
    if (!detail) co_return support::fail(std::move(detail.error()));
    if (!collect_quant_variants(*detail, candidate).empty()) {
      // Moving from the candidate is fine here because the loop is left at once.
      PullSource source{std::move(candidate), std::move(*detail)};
      co_return std::move(source);
    }
  }
  // Nothing better was found, so the requested repository is returned with no variants; this is a
  // success, and the caller can still show its other details.
  PullSource source{std::move(repo_id), std::move(*own)};
  co_return std::move(source);
}

std::optional<std::string> mlx_quant_from_name(std::string_view name) {
  const std::string t = lower(name);
  const auto has = [&](std::string_view a, std::string_view b = {}) {
    // The test for an empty `b` matters: each string contains the empty one, so a call with one
    // argument would otherwise match every name.
    return contains(t, a) || (!b.empty() && contains(t, b));
  };
  // Bit widths are tried before float types, so "Foo-bf16-4bit" gives "4BIT".
  if (has("4bit", "4-bit")) return "4BIT";
  if (has("5bit", "5-bit")) return "5BIT";
  if (has("6bit", "6-bit")) return "6BIT";
  if (has("8bit", "8-bit")) return "8BIT";
  // Must stay ahead of the next test, because "bf16" contains "f16" and would otherwise be
  // labelled "FP16".
  if (has("bf16")) return "BF16";
  if (has("fp16", "f16")) return "FP16";
  if (has("fp32", "f32")) return "FP32";
  return std::nullopt;
}

// Works in passes over the file list: GGUF files, ".mlx" files, then the repository as a whole if
// it qualifies. The result is sorted and missing sizes are filled in afterwards. Variants from
// single files carry no repository id; callers that need one use fill_repo_id.
std::vector<QuantVariant> collect_quant_variants(const HfModelDetail& detail, std::string_view repo_id) {
  std::vector<QuantVariant> variants;
  for (const HfSibling& file : detail.siblings) {
    if (!lower(file.rfilename).ends_with(".gguf")) continue;
    const std::string name = upper(file.rfilename);
    for (std::string_view token : GGUF_FILE_QUANT_TOKENS) {
      if (!contains(name, token)) continue;
      variants.push_back(QuantVariant{file.rfilename, std::string(token), file.size, "GGUF", std::nullopt});
      // One variant per file: the first matching token wins. "tiny-bf16.gguf" becomes "BF16"
      // because that token stands before "F16" in the table. A file without a known token makes no
      // variant.
      break;
    }
  }
  for (const HfSibling& file : detail.siblings) {
    if (!lower(file.rfilename).ends_with(".mlx")) continue;
    variants.push_back(QuantVariant{file.rfilename, mlx_quant_from_name(file.rfilename).value_or("MLX"), file.size,
                                    "MLX", std::nullopt});
  }
  const bool has_gguf =
      std::any_of(variants.begin(), variants.end(), [](const QuantVariant& v) { return v.format == "GGUF"; });
  // has_gguf looks at the variants found, not at the files, so a GGUF file without a known token
  // does not prevent this entry. Any ".mlx" files found above stay in the list beside it.
  if (is_mlx_repository(detail) && !has_gguf) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const HfSibling& file : detail.siblings) {
      if (!file.size || !lower(file.rfilename).ends_with(".safetensors")) continue;
      // Compares with the room left instead of adding first, since an unsigned sum would wrap
      // round to a small number; a total that does not fit stays at the maximum.
      total = *file.size > kMax - total ? kMax : total + *file.size;
    }
    // The repository id serves as the file name, as no single file stands for the whole. A total
    // of 0 means no size was known and is passed on as absent.
    variants.push_back(QuantVariant{std::string(repo_id), mlx_quant_from_name(repo_id).value_or("MLX"),
                                    total == 0 ? std::nullopt : std::optional<std::uint64_t>(total), "MLX",
                                    std::string(repo_id)});
  }
  // Puts the parts of a split model side by side, which the pass below relies on; being stable,
  // the sort keeps them in the Hub's file order.
  std::stable_sort(variants.begin(), variants.end(), [](const QuantVariant& a, const QuantVariant& b) {
    return std::tie(a.format, a.quant) < std::tie(b.format, b.quant);
  });
  // Writing i + 1 < size() keeps an empty list out of the loop, where size() - 1 would wrap. The
  // pass goes forwards and looks one place ahead, so within one format and quant the sizes none,
  // 5, 7 become 5, 5, 7.
  for (std::size_t i = 0; i + 1 < variants.size(); ++i) {
    QuantVariant& earlier = variants[i];
    const QuantVariant& later = variants[i + 1];
    if (earlier.quant == later.quant && earlier.format == later.format && !earlier.size_bytes)
      earlier.size_bytes = later.size_bytes;
  }
  return variants;
}

std::string model_card_text(const HfCardData& card) {
  std::string text;
  if (card.language) text += "Languages: " + joined(*card.language, ", ");
  if (card.tags) {
    // The line feed only separates the two parts, so a card with tags alone starts directly with
    // "Tags: ".
    if (card.language) text += "\n";
    text += "Tags: " + joined(*card.tags, ", ");
  }
  return text;
}

boost::asio::awaitable<support::Result<ModelDetails>> fetch_hf_details(std::string id,
                                                                       std::vector<std::string> siblings,
                                                                       Endpoints endpoints) {
  std::string repo_id = id;
  // At most one prefix is removed: "hf:huggingface/tiny" becomes "huggingface/tiny".
  if (repo_id.starts_with("hf:"))
    repo_id.erase(0, 3);
  else if (repo_id.starts_with("huggingface/"))
    repo_id.erase(0, 12);
  const std::optional<std::string> path = details_io::repo_path(repo_id);
  if (!path) co_return support::fail(invalid_id(repo_id));

  const http::Client client = hf_search::hf_http_client();
  // Refers to the by-value parameter, which lives in the coroutine frame and so stays valid across
  // each co_await below.
  const std::string& hub = endpoints.hf_base_url;

  support::Result<PullSource> resolved = co_await resolve_hf_pull_source(client, hub, repo_id);
  if (!resolved) co_return support::fail(std::move(resolved.error()));
  PullSource source = std::move(*resolved);
  // Points into `source`, so that must not be moved from or reassigned while the fields below are
  // being read.
  const HfModelDetail& detail = source.detail;

  ModelDetails out;
  // Id, name and URL are those of the requested repository, but tags, counts, license and card
  // come from the record of the source, which may be a companion. pull_repo_id is set only when
  // the two differ.
  out.id = "hf:" + repo_id;
  out.source = "huggingface";
  out.name = repo_id;
  out.description = detail.pipeline_tag;
  out.tags = detail.tags;
  out.downloads = detail.downloads;
  out.license = detail.license;
  if (!out.license && detail.card_data) out.license = detail.card_data->license;
  out.pipeline_tag = detail.pipeline_tag;
  out.url = hub + "/" + repo_id;
  if (detail.card_data) out.model_card = model_card_text(*detail.card_data);
  // Likes stand in when the record has no download count; a count of 0 is still a count and is
  // kept.
  out.pulls = detail.downloads ? detail.downloads : detail.likes;
  out.formats = adapters::model_meta::infer_formats_from_tags_and_library(detail.tags, view_of(detail.library_name));
  out.likes = detail.likes;
  if (source.repo_id != repo_id) out.pull_repo_id = source.repo_id;

  std::vector<QuantVariant> variants = collect_quant_variants(detail, source.repo_id);
  // Done before the merge so that each variant names the repository it is downloaded from, which
  // may be the companion.
  fill_repo_id(variants, source.repo_id);

  // The family's other repositories, one after the other.
  const std::string requested_key = lower(repo_id);
  // Both keys are needed: a companion chosen as the source may also be listed as a sibling, and
  // its variants are already in hand. Lower case makes ids that differ only in case count as the
  // same.
  const std::string source_key = lower(source.repo_id);
  std::vector<std::pair<std::string, std::vector<QuantVariant>>> kept;
  // At most MAX_SIBLING_FETCHES siblings are taken (fetched, or refused for their id); the
  // rest share one WARN line, so a long list cannot flood the log.
  std::size_t taken = 0;
  std::size_t skipped = 0;
  std::string first_skipped;
  for (const std::string& entry : siblings) {
    std::string_view trimmed = entry;
    if (trimmed.starts_with("hf:")) trimmed.remove_prefix(3);
    trimmed = support::trim_unicode(trimmed);
    if (trimmed.empty()) continue;
    std::string sibling(trimmed);
    const std::string key = lower(sibling);
    if (key == requested_key || key == source_key) continue;
    if (taken == MAX_SIBLING_FETCHES) {
      // Only the first id left out is kept for the log line; the others are just counted.
      if (skipped++ == 0) first_skipped = std::move(sibling);
      continue;
    }
    ++taken;
    std::string failure;
    if (!details_io::repo_path(sibling)) {
      failure = invalid_id(sibling);
    } else {
      support::Result<HfModelDetail> sibling_detail = co_await fetch_hf_model_detail(client, hub, sibling);
      if (sibling_detail) {
        std::vector<QuantVariant> found = collect_quant_variants(*sibling_detail, sibling);
        // Must come before the next line, which moves both the sibling's name and its variants
        // away.
        fill_repo_id(found, sibling);
        if (!found.empty()) kept.emplace_back(std::move(sibling), std::move(found));
        // Leaves before the warning below, which would otherwise print a name that may have been
        // moved from.
        continue;
      }
      failure = std::move(sibling_detail.error());
    }
    support::log_warn(kLogTarget, "HF sibling details failed for " + sibling + ": " + failure);
  }
  if (skipped > 0)
    support::log_warn(kLogTarget, "HF sibling details failed for " + first_skipped + ": not fetched: at most " +
                                      std::to_string(MAX_SIBLING_FETCHES) + " sibling repositories are fetched (" +
                                      std::to_string(skipped) + " skipped)");
  // With no sibling variants the list keeps the order that collect_quant_variants gave it.
  out.quant_variants = kept.empty() ? std::move(variants) : grouping::merge_sibling_variants(std::move(variants), kept);

  // Uses the path of the requested repository, so the README shown is its own even when a
  // companion supplies the files.
  out.readme_md = co_await fetch_readme(client, hub, *path);
  out.related_models = co_await fetch_related(client, endpoints, repo_id);
  co_return out;
}

}  // namespace lumivane::registry::hf_details

namespace lumivane::registry {

// Lets fetch_readme reject error pages that arrive with a success status.
bool is_error_like_content(std::string_view text) {
  const std::string_view t = support::trim_unicode(text);
  if (t.empty()) return true;
  // The text is not parsed: a leading brace and one of the quoted words anywhere after it are
  // enough.
  if (t.starts_with('{') && (contains(t, "\"error\"") || contains(t, "\"message\""))) return true;
  return t.starts_with("<!DOCTYPE") || t.starts_with("<html");
}

}  // namespace lumivane::registry

namespace lumivane::json {

namespace {

// A list of texts, or a single text as a one-element list; anything else counts as absent.
std::optional<std::vector<std::string>> texts_of(const nlohmann::json& card, std::string_view key) {
  const auto it = card.find(key);
  if (it == card.end()) return std::nullopt;
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const nlohmann::json& item : *it) {
    // One element that is not a text discards the whole list: ["en", 5] reads as absent, not as
    // ["en"]. An empty array, however, reads as a present, empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void Codec<std::optional<registry::hf_details::HfCardData>>::read(Source& s,
                                                                  std::optional<registry::hf_details::HfCardData>& v) {
  // Takes in the value whatever its type before judging it, so an odd card, such as a text or a
  // number, leaves the rest of the record readable instead of failing it.
  const nlohmann::json card = s.read_any();
  // Cleared first, so that a value already held by `v` does not survive when the card is not an
  // object.
  v.reset();
  if (!card.is_object()) return;
  registry::hf_details::HfCardData data;
  data.language = texts_of(card, "language");
  // A license of another type, such as a list, is left absent without affecting the other two
  // members.
  if (const auto it = card.find("license"); it != card.end() && it->is_string()) data.license = it->get<std::string>();
  data.tags = texts_of(card, "tags");
  v = std::move(data);
}

// An absent card is written as null. A present one gets its three keys whether or not they hold
// values, and a language read as a single text goes out through the list codec.
void Codec<std::optional<registry::hf_details::HfCardData>>::write(
    Writer& w, const std::optional<registry::hf_details::HfCardData>& v) {
  if (!v) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("language");
  Codec<std::optional<std::vector<std::string>>>::write(w, v->language);
  w.key("license");
  Codec<std::optional<std::string>>::write(w, v->license);
  w.key("tags");
  Codec<std::optional<std::vector<std::string>>>::write(w, v->tags);
  w.end_object();
}

}  // namespace lumivane::json

/*
 * Fetches one page of the Hub's model list and turns its models into search rows.
 * fetch_hf_models_page builds the address and passes it to fetch_hf_page_at, which sends the
 * request, keeps the next address only when same_origin accepts it, and reads either the models or
 * the failure text. Read and transport failures come back as text in a Result, so a caller tests
 * it before using the page. map_hf_page is a separate second step without network access: it
 * filters in browse mode, maps each remaining model to a row and hands the rows to grouping.
 */
#include "registry/hf_search.hpp"

#include <algorithm>

#include "adapters/model_meta.hpp"
#include "http/status.hpp"
#include "json/source.hpp"
#include "registry/grouping.hpp"
#include "registry/text_keys.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::hf_search {

namespace meta = adapters::model_meta;
using json::field;
using json::Presence;

// The record is built on the first call and shared afterwards; a local static is initialised once
// even when several threads arrive together. Only id has no Presence argument, so an entry with
// nothing but an id is accepted.
const json::Record& HfModel::json_record() {
  static const json::Record r =
      json::record<HfModel>("HfModel", {
                                           field<&HfModel::id>("id"),
                                           field<&HfModel::likes>("likes", Presence::Optional),
                                           field<&HfModel::downloads>("downloads", Presence::Optional),
                                           field<&HfModel::tags>("tags", Presence::Defaulted),
                                           field<&HfModel::pipeline_tag>("pipeline_tag", Presence::Optional),
                                           field<&HfModel::library_name>("library_name", Presence::Optional),
                                           field<&HfModel::last_modified>("lastModified", Presence::Optional),
                                       });
  return r;
}

namespace {

// RATE_LIMITED_FAILURE spells out this same prefix by itself, so the two texts have to be changed
// together.
constexpr std::string_view kFailed = "HuggingFace search failed: ";
// Used for a body over one of the bounds as well as for one that cannot be parsed.
constexpr std::string_view kUndecodable = "error decoding response body: ";

bool any_iequals(const std::vector<std::string>& values, std::string_view wanted) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return support::iequals_ascii(v, wanted); });
}

// A header value of visible ASCII characters (space included) and tabs only.
bool is_visible_ascii(std::string_view s) {
  // Bytes from 0x80 up fail, so a value with UTF-8 text in it is refused as a whole.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The origin of an absolute http(s) address whose authority is a plain host name, an IPv4
// address or a bracketed IPv6 address, with an optional port; none for anything else (user
// information, percent escapes, stray characters).
std::optional<support::Origin> origin_of(std::string_view url) {
  const std::optional<support::UrlParts> parts = support::split_url(url);
  // default_port gives nothing for a scheme it does not know, so this test also turns away every
  // scheme other than the accepted ones.
  if (!parts || parts->userinfo || !support::default_port(parts->scheme)) return std::nullopt;
  const std::string_view host = parts->host;
  // A leading bracket selects the IPv6 check, which skips the first and the last character. The
  // size test rejects "[]", whose empty inside would otherwise satisfy all_of.
  const bool plain = host.starts_with('[')
                         ? host.size() > 2 && std::all_of(host.begin() + 1, host.end() - 1, is_ipv6_char)
                         : std::all_of(host.begin(), host.end(), is_host_char);
  if (!plain) return std::nullopt;
  return support::origin_of(*parts);
}

// Reads a successful page: the body (bounded) as a list of models.
boost::asio::awaitable<support::Result<std::vector<HfModel>>> read_models(http::StreamResponse& response) {
  std::string body;
  for (;;) {
    http::Result<std::optional<std::string>> piece = co_await response.next();
    if (!piece) co_return support::fail(std::move(piece.error().text));
    // An empty optional marks the end of the body; an empty string would only be a piece without
    // bytes, and the loop would go on.
    if (!*piece) break;
    // Tested before the append, so body never grows past the bound: with 4194300 bytes held, a
    // piece of 4 bytes is still taken and a piece of 5 fails the page.
    if (body.size() + (*piece)->size() > MAX_PAGE_BYTES)
      co_return support::fail(std::string(kUndecodable) + "longer than " + std::to_string(MAX_PAGE_BYTES) + " bytes");
    body += **piece;
  }
  std::vector<HfModel> models;
  // The parser reports errors by exception; they become a failed Result here, like the other
  // failures of this function.
  try {
    models = json::read_text<std::vector<HfModel>>(body);
  } catch (const json::ReadError& e) {
    co_return support::fail(std::string(kUndecodable) + e.positioned());
  }
  // Exactly MAX_PAGE_MODELS models still pass. The count is known only after parsing, so the byte
  // bound above is what limits the parser's input.
  if (models.size() > MAX_PAGE_MODELS)
    co_return support::fail(std::string(kUndecodable) + "more than " + std::to_string(MAX_PAGE_MODELS) +
                            " models in one page");
  co_return models;
}

// The failure text of an answer outside 2xx.
boost::asio::awaitable<std::string> failure_text(http::StreamResponse& response) {
  const int status = response.status();
  // Returned before any of the body is read, so the text is exactly the constant and a caller can
  // recognise rate limiting by comparing with it.
  if (status == 429) co_return std::string(RATE_LIMITED_FAILURE);
  std::string body;
  // Reading stops with the piece that reaches the limit, so a long error body is not fetched to
  // its end.
  while (body.size() < ERROR_BODY_LIMIT) {
    http::Result<std::optional<std::string>> piece = co_await response.next();
    if (!piece) {
      body.clear();  // an unreadable body counts as empty
      break;
    }
    if (!*piece) break;
    body += **piece;
  }
  std::string text = std::string(kFailed) + http::status_text(status);
  // A body that reached the limit is left out rather than cut: 199 bytes can be quoted, 200
  // cannot.
  if (body.size() < ERROR_BODY_LIMIT) {
    // Decoding can change the length, so the limit is tested again on the decoded text.
    const std::string decoded = support::utf8_lossy(body);
    if (!decoded.empty() && decoded.size() < ERROR_BODY_LIMIT) text += " " + decoded;
  }
  co_return text;
}

}  // namespace

http::Client hf_http_client() {
  http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT);
  // A registry answer never sends a request elsewhere: a redirect off its origin is its answer.
  options.redirects = http::Redirects::same_origin;
  options.default_headers.set("User-Agent", std::string(USER_AGENT));
  return http::Client(std::move(options));
}

// Works byte by byte, so a character of several bytes becomes several escapes: "a b" gives "a+b",
// "/" gives "%2F" and the bytes C3 A9 give "%C3%A9". Repeated keys are all written.
std::string encode_query(const Pairs& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  const auto append = [&](std::string_view s) {
    for (char ch : s) {
      // Where char is signed, a byte from 0x80 up would be negative and the shift below would
      // index before the start of hex.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
    }
  };
  for (const auto& [key, value] : pairs) {
    // After the first pair out holds at least its "=", so the separator is written even when that
    // pair had an empty key and value.
    if (!out.empty()) out.push_back('&');
    append(key);
    out.push_back('=');
    append(value);
  }
  return out;
}

// Takes the header part by part and drops each part that is not marked. For <A>; rel="prev", <B>;
// rel="next" the first part fails and the second yields B. The address is not checked here;
// fetch_hf_page_at does that.
std::optional<std::string> parse_hf_next_link(std::string_view link_header) {
  while (true) {
    const auto comma = link_header.find(',');
    // Without a further comma, find gives npos and substr takes the whole rest, so the last part
    // is examined before the search ends.
    const std::string_view part = support::trim_unicode(link_header.substr(0, comma));
    if (contains(part, "rel=\"next\"") || contains(part, "rel=next")) {
      std::string_view address = support::trim_unicode(part.substr(0, part.find(';')));
      while (address.starts_with('<')) address.remove_prefix(1);
      while (address.ends_with('>')) address.remove_suffix(1);
      return std::string(address);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    link_header.remove_prefix(comma + 1);
  }
}

// Both addresses must be accepted by origin_of: two rejected ones do not count as equal, which
// comparing the optionals directly would allow.
bool same_origin(std::string_view url, std::string_view base) {
  const std::optional<support::Origin> a = origin_of(url);
  const std::optional<support::Origin> b = origin_of(base);
  return a && b && *a == *b;
}

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escaped = [&](unsigned code) {
    out += "\\u{";
    if (code >= 0x10) out.push_back(hex[(code >> 4) & 0xF]);
    out.push_back(hex[code & 0xF]);
    out.push_back('}');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would compare as less than 0x20 and be escaped as
    // controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      escaped(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The increment consumes the second byte of the pair as well, so the loop does not meet it
      // again.
      escaped(static_cast<unsigned char>(text[++i]));  // C1 controls, U+0080..U+009F
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameters are taken by value because the coroutine can still be running after the caller's
// expression has ended, when references might dangle.
boost::asio::awaitable<support::Result<HfPage>> fetch_hf_page_at(http::Client client, std::string hub_base_url,
                                                                 std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers.set("User-Agent", std::string(USER_AGENT));
  http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
  if (!sent) co_return support::fail(std::move(sent.error().text));
  http::StreamResponse response = std::move(*sent);

  if (!response.is_success()) co_return support::fail(co_await failure_text(response));

  HfPage page;
  // An unusable header value counts as no link: the page itself is still returned.
  if (std::optional<std::string_view> link = response.headers().get("link"); link && is_visible_ascii(*link)) {
    page.next = parse_hf_next_link(*link);
    // The next address comes from the answer and is later requested as it stands, so it is checked
    // before a caller can see it.
    if (page.next && !same_origin(*page.next, hub_base_url)) page.next.reset();
  }
  // Passing the response by reference works because it lives in this coroutine's frame, which
  // waits here until the body is read.
  support::Result<std::vector<HfModel>> models = co_await read_models(response);
  if (!models) co_return support::fail(std::move(models.error()));
  page.models = std::move(*models);
  co_return page;
}

boost::asio::awaitable<support::Result<HfPage>> fetch_hf_models_page(http::Client client, std::string hub_base_url,
                                                                     Pairs pairs) {
  // Built before hub_base_url is moved from below. The base should have no trailing slash, as the
  // path brings its own.
  std::string url = hub_base_url + "/api/models?" + encode_query(pairs);
  co_return co_await fetch_hf_page_at(std::move(client), std::move(hub_base_url), std::move(url));
}

// One sign is enough. Tags are judged more narrowly than ids and libraries: "gguf" counts anywhere
// in a tag, but "mlx" must be the whole tag or appear as "mlx_lm", so the tag "mlx-community" does
// not count here.
bool has_pullable_format(const std::vector<std::string>& formats, std::string_view repo_id,
                         std::optional<std::string_view> library_name, const std::vector<std::string>& tags) {
  if (any_iequals(formats, "mlx") || any_iequals(formats, "gguf")) return true;
  const std::string id = lower(repo_id);
  if (contains(id, "gguf") || contains(id, "mlx")) return true;
  if (library_name) {
    const std::string library = lower(*library_name);
    if (contains(library, "gguf") || contains(library, "mlx")) return true;
  }
  return std::any_of(tags.begin(), tags.end(), [](const std::string& tag) {
    const std::string t = lower(tag);
    return t == "mlx" || contains(t, "gguf") || contains(t, "mlx_lm");
  });
}

namespace {

std::vector<std::string> formats_of(const HfModel& model) {
  return meta::infer_formats_from_tags_and_library(model.tags, model.library_name);
}

// The view points into model, so it must not outlive it.
std::optional<std::string_view> library_of(const HfModel& model) {
  if (!model.library_name) return std::nullopt;
  return std::string_view(*model.library_name);
}

}  // namespace

// A model without a pipeline tag cannot be excluded by task and is judged by its format alone.
bool is_popular_browse_candidate(const HfModel& model) {
  if (model.pipeline_tag) {
    for (std::string_view excluded : EXCLUDED_BROWSE_PIPELINE_TAGS)
      if (support::iequals_ascii(*model.pipeline_tag, excluded)) return false;
  }
  return has_pullable_format(formats_of(model), model.id, library_of(model), model.tags);
}

SearchResult hf_model_to_search_result(const HfModel& model, const Endpoints& endpoints) {
  // Chosen by presence, not by value: a download count of 0 stays 0, and likes stand in only when
  // downloads are missing.
  const std::optional<std::uint64_t> popularity = model.downloads ? model.downloads : model.likes;
  // An id without a slash is taken as the owner in full, since substr accepts npos as its length.
  const std::string_view owner = std::string_view(model.id).substr(0, model.id.find('/'));
  std::vector<std::string> formats = formats_of(model);
  const bool pullable = has_pullable_format(formats, model.id, library_of(model), model.tags);
  // Each of these three tests also satisfies has_pullable_format, so "ollama" is listed only
  // beside "lmstudio", while a repository with MLX alone gets just "lmstudio".
  const bool gguf =
      any_iequals(formats, "gguf") || contains(lower(model.id), "gguf") || any_iequals(model.tags, "gguf");
  const bool official_owner = std::any_of(OFFICIAL_HF_OWNERS.begin(), OFFICIAL_HF_OWNERS.end(),
                                          [&](std::string_view o) { return support::iequals_ascii(owner, o); });

  SearchResult row;
  row.id = "hf:" + model.id;
  row.name = model.id;
  row.source = "huggingface";
  row.description = model.pipeline_tag;
  row.size_text = meta::infer_parameter_size(model.id);
  row.tags = model.tags;
  row.pulls = popularity;
  row.downloads = popularity;
  row.url = endpoints.hf_base_url + "/" + model.id;
  if (pullable) row.pullable_via.push_back("lmstudio");
  if (gguf) row.pullable_via.push_back("ollama");
  row.pipeline_tag = model.pipeline_tag;
  for (const std::string& tag : model.tags) {
    // Assigns and tests in one step: the first tag that yields a quantization wins, and the id is
    // tried only when no tag does.
    if ((row.quantization = meta::infer_quantization_from_text(tag))) break;
  }
  if (!row.quantization) row.quantization = meta::infer_quantization_from_text(model.id);
  // Moved only now, after pullable and gguf have been worked out from it.
  row.formats = std::move(formats);
  // A listed owner is not enough without a pullable format. The threshold itself counts, and the
  // number may be likes when downloads are missing.
  row.official = pullable && (official_owner || (popularity && *popularity >= 500000));
  row.updated_at = model.last_modified;
  row.architecture = meta::infer_architecture_from_tags(model.tags, model.id);
  row.pull_name = gguf ? std::string(HF_SHORT_HOST) + "/" + model.id : model.id;
  row.likes = model.likes;
  return row;
}

// Models are filtered before they are mapped, so those left out of browse mode do not take part in
// the grouping.
std::vector<SearchResult> map_hf_page(const std::vector<HfModel>& models, bool browse, const Endpoints& endpoints) {
  std::vector<SearchResult> rows;
  rows.reserve(models.size());
  for (const HfModel& model : models)
    if (!browse || is_popular_browse_candidate(model)) rows.push_back(hf_model_to_search_result(model, endpoints));
  return grouping::group_hf_search_results(std::move(rows));
}

// The test covers the whole id, owner included, in any case. The names are only proposed; nothing
// here asks whether such repositories exist.
std::vector<std::string> gguf_repo_candidates(std::string_view repo_id) {
  if (contains(lower(repo_id), "gguf")) return {};
  return {std::string(repo_id) + "-GGUF", std::string(repo_id) + "-gguf"};
}

}  // namespace lumivane::registry::hf_search

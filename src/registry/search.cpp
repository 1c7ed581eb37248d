/*
 * Gathers catalogue rows and then Hub rows into one list, filters that list and cuts the asked
 * window out of it. Hub pages are read one after another until enough rows pass the filters, no
 * next page is left, the page bound is reached or a request fails. A failure becomes the reply's
 * warning, and the rows read before it still go through the filters. No rows are kept between
 * calls, so a later window starts again from the first Hub page.
 */
#include "registry/search.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/filters.hpp"
#include "registry/hf_search.hpp"
#include "registry/ollama_catalogue.hpp"
#include "registry/text_keys.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace lumivane::registry {
namespace {

constexpr std::string_view kLogTarget = "lumivane::registry";

enum class Sources { catalogue, hub, both };

// An empty optional equals no string, so a missing provider falls through to both, as does an
// unknown or differently cased one such as "Ollama".
Sources sources_of(const std::optional<std::string>& provider) {
  if (provider == "ollama") return Sources::catalogue;
  if (provider == "lmstudio" || provider == "huggingface") return Sources::hub;
  return Sources::both;
}

// Logs a Hub failure and gives the warning the reply carries for it. The warning keeps the
// failure text as it came (the reply's JSON escapes it); the log line escapes control
// characters, which a Hub body may hold.
std::string hub_warning(const std::string& error) {
  support::log_warn(kLogTarget, "HuggingFace search failed: " + hf_search::escape_controls(error));
  if (error == hf_search::RATE_LIMITED_FAILURE) return std::string(RATE_LIMITED_WARNING);
  return "HuggingFace search unavailable: " + error;
}

// Compares b with the room left above a, so the test itself cannot wrap: with a five below the
// maximum and b 10, 10 > 5 gives the maximum. A wrapped window end would be small and stop the
// paging early.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

boost::asio::awaitable<SearchResponse> search_all(SearchQuery query, Endpoints endpoints) {
  const std::uint64_t offset = query.offset;
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit, 1, MAX_LIMIT);
  const std::uint64_t window_end = saturating_add(offset, limit);
  const std::string text(support::trim_unicode(query.q));
  const bool browse = text.empty();
  const Sources sources = sources_of(query.provider);

  std::vector<SearchResult> rows;
  std::optional<std::string> warning;
  bool more_on_hub = false;

  if (sources != Sources::hub) rows = ollama::search_ollama_library(lower(text), endpoints.ollama_site_url);

  if (sources != Sources::catalogue) {
    const http::Client client = hf_search::hf_http_client();
    hf_search::Pairs pairs;
    if (browse) {
      pairs = {{"sort", "downloads"}, {"direction", "-1"}, {"limit", "10"}, {"full", "false"}};
    } else {
      pairs = {{"search", text}, {"limit", "10"}, {"full", "false"}};
    }
    if (query.format && !query.format->empty()) pairs.emplace_back("filter", *query.format);

    support::Result<hf_search::HfPage> first =
        co_await hf_search::fetch_hf_models_page(client, endpoints.hf_base_url, std::move(pairs));
    if (!first) {
      warning = hub_warning(first.error());
    } else {
      std::vector<SearchResult> page_rows = hf_search::map_hf_page(first->models, browse, endpoints);
      std::move(page_rows.begin(), page_rows.end(), std::back_inserter(rows));
      std::optional<std::string> next = std::move(first->next);
      std::size_t pages = 1;
      const SearchFilter filter(query);
      for (;;) {
        // Counts the rows that pass the filters, catalogue rows included, since the others are
        // dropped later. With offset 10 and limit 10 the window ends at 20, so 18 passing rows
        // lead to another page.
        if (filter.count(rows) >= window_end) {
          more_on_hub = next.has_value();
          break;
        }
        if (!next) {
          more_on_hub = false;
          break;
        }
        if (pages >= MAX_HUB_PAGES) {
          more_on_hub = true;
          break;
        }
        // Moving out of *next leaves the optional engaged with a spent string; a good page
        // replaces it, and a failure leaves the loop before it is used again.
        support::Result<hf_search::HfPage> page =
            co_await hf_search::fetch_hf_page_at(client, endpoints.hf_base_url, std::move(*next));
        if (!page) {
          warning = hub_warning(page.error());
          more_on_hub = false;
          break;
        }
        page_rows = hf_search::map_hf_page(page->models, browse, endpoints);
        std::move(page_rows.begin(), page_rows.end(), std::back_inserter(rows));
        next = std::move(page->next);
        ++pages;
      }
    }
  }

  std::vector<SearchResult> passed = apply_search_filters(std::move(rows), query);
  SearchResponse response;
  // Counts only the rows gathered by this call, so it can grow when a later window reads further
  // Hub pages.
  response.total = passed.size();
  response.has_more = window_end < response.total || more_on_hub;
  // An offset at or past the end leaves results empty. With 23 rows, offset 20 and limit 10, the
  // end is min(30, 23), which gives rows 20 to 22.
  if (offset < passed.size()) {
    const auto first = passed.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = passed.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(window_end, passed.size()));
    response.results.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  response.warning = std::move(warning);
  co_return response;
}

}  // namespace lumivane::registry

#pragma once
// The registry search: the built-in Ollama catalogue and the Hugging Face Hub's model list,
// read page by page, merged, filtered, sorted and cut to the requested window. Trouble with
// the Hub never fails a search: the rows gathered so far come back with a warning.
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "registry/endpoints.hpp"
#include "registry/records.hpp"

namespace lumivane::registry {

// At most this many Hub pages are read per search.
inline constexpr std::size_t MAX_HUB_PAGES = 20;
// Rows per window: the default, and the most a window can hold.
inline constexpr std::uint64_t DEFAULT_LIMIT = 10;
inline constexpr std::uint64_t MAX_LIMIT = 100;

inline constexpr std::string_view RATE_LIMITED_WARNING =
    "HuggingFace rate limited. Showing local catalog only \u2014 retry in a minute.";

// Runs the whole search against the Hub and the Ollama site of `endpoints`. Never fails.
// Must run on the runtime's event loop.
boost::asio::awaitable<SearchResponse> search_all(SearchQuery query, Endpoints endpoints);

}  // namespace lumivane::registry

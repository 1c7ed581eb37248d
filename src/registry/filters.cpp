/*
 * Filters and orders search rows. apply_search_filters drops the rows that fail a SearchFilter,
 * then sorts the rest by keys computed once per row. Filter texts are lower-cased up front, and
 * the helpers ending in _lowered rely on that. The public match functions do the lower-casing
 * themselves and then share the same helpers.
 */
#include "registry/filters.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>

#include "registry/ollama_catalogue.hpp"
#include "registry/text_keys.hpp"
#include "support/text.hpp"

namespace lumivane::registry {
namespace {

// The needle must already be lower-case, as only the tags are folded here.
bool tag_contains(const std::vector<std::string>& tags, std::string_view needle_lower) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& tag) { return contains(lower(tag), needle_lower); });
}

// Formats must match whole, while a tag only has to contain the text: "gguf" doesn't match a
// format "gguf-v2" but does match a tag of that name.
bool format_matches_lowered(const std::vector<std::string>& formats, const std::vector<std::string>& tags,
                            std::string_view format_lower) {
  const bool by_format = std::any_of(formats.begin(), formats.end(),
                                     [&](const std::string& f) { return support::iequals_ascii(f, format_lower); });
  return by_format || tag_contains(tags, format_lower);
}

bool task_matches_lowered(const std::optional<std::string>& pipeline_tag, const std::vector<std::string>& tags,
                          std::string_view task_lower) {
  if (pipeline_tag && contains(lower(*pipeline_tag), task_lower)) return true;
  return tag_contains(tags, task_lower);
}

// An empty filter counts as unset and so restricts nothing.
std::optional<std::string> lowered_if_set(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return lower(*value);
}

enum class Order { popular, newest, size, name };

Order order_of(std::string_view sort) {
  if (sort == "newest") return Order::newest;
  if (sort == "size") return Order::size;
  if (sort == "name") return Order::name;
  return Order::popular;
}

// What the orders compare, taken from a row once.
struct SortKey {
  int tier;
  std::size_t rank;  // catalogue position; unlisted names after every listed one
  std::uint64_t downloads;
  std::string_view updated_at;
  std::string name_lower;
  std::uint64_t size_bytes;
};

// Fills in only what the order needs where the work is costly: the catalogue rank for tier 0 under
// popular, and the lower-cased name for popular and name. Other orders must not compare those two
// fields. Missing downloads and sizes count as 0 and a missing date as empty text, which puts such
// rows last in descending order.
SortKey key_of(const SearchResult& row, Order order) {
  SortKey k;
  k.tier = tier_of(row);
  k.rank = std::numeric_limits<std::size_t>::max();
  if (k.tier == 0 && order == Order::popular) k.rank = ollama::popular_rank(row.name).value_or(k.rank);
  k.downloads = row.downloads.value_or(0);
  k.updated_at = row.updated_at ? std::string_view(*row.updated_at) : std::string_view();
  if (order == Order::popular || order == Order::name) k.name_lower = lower(row.name);
  k.size_bytes = row.size_bytes.value_or(0);
  return k;
}

// Three-way comparisons, negative when `a` goes first.
template <class T>
int ascending(const T& a, const T& b) {
  // Comparing instead of subtracting keeps unsigned values from wrapping.
  return a < b ? -1 : (b < a ? 1 : 0);
}
template <class T>
int descending(const T& a, const T& b) {
  return ascending(b, a);
}

// Each step assigns its result to c and returns it if it is not zero, so a later criterion only
// settles ties of the earlier ones.
int compare(const SortKey& a, const SortKey& b, Order order) {
  int c = 0;
  switch (order) {
    case Order::popular:
      if ((c = ascending(a.tier, b.tier))) return c;
      // The tiers are equal by now, so a.tier speaks for both rows. Catalogue rows go by rank and
      // ignore downloads; names without a rank share the maximum and fall through to the date.
      if (a.tier == 0) {
        if ((c = ascending(a.rank, b.rank))) return c;
      } else {
        if ((c = descending(a.downloads, b.downloads))) return c;
      }
      if ((c = descending(a.updated_at, b.updated_at))) return c;
      return ascending(a.name_lower, b.name_lower);
    case Order::newest:
      if ((c = ascending(a.tier, b.tier))) return c;
      // Dates are compared as text, so this is time order only for dates written alike with the
      // largest unit first, such as 2024-05-01.
      if ((c = descending(a.updated_at, b.updated_at))) return c;
      return descending(a.downloads, b.downloads);
    case Order::size:
      if ((c = descending(a.size_bytes, b.size_bytes))) return c;
      return ascending(a.tier, b.tier);
    case Order::name:
      if ((c = ascending(a.name_lower, b.name_lower))) return c;
      return ascending(a.tier, b.tier);
  }
  return 0;
}

}  // namespace

// The official flag is tested first, so an Ollama row without it is tier 2, not 0.
int tier_of(const SearchResult& row) noexcept {
  if (!row.official) return 2;
  return row.source == "ollama" ? 0 : 1;
}

bool matches_format_filter(const std::vector<std::string>& formats, const std::vector<std::string>& tags,
                           std::string_view format) {
  return format_matches_lowered(formats, tags, lower(format));
}

bool matches_task_filter(const std::optional<std::string>& pipeline_tag, const std::vector<std::string>& tags,
                         std::string_view task) {
  return task_matches_lowered(pipeline_tag, tags, lower(task));
}

// Only the provider "lmstudio" restricts rows; any other value leaves the provider open.
SearchFilter::SearchFilter(const SearchQuery& query)
    : lmstudio_only_(query.provider == "lmstudio"),
      format_(lowered_if_set(query.format)),
      task_(lowered_if_set(query.task)) {}

bool SearchFilter::passes(const SearchResult& row) const {
  if (lmstudio_only_ &&
      std::find(row.pullable_via.begin(), row.pullable_via.end(), "lmstudio") == row.pullable_via.end())
    return false;
  if (format_ && !format_matches_lowered(row.formats, row.tags, *format_)) return false;
  if (task_ && !task_matches_lowered(row.pipeline_tag, row.tags, *task_)) return false;
  return true;
}

std::size_t SearchFilter::count(const std::vector<SearchResult>& rows) const {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [this](const SearchResult& row) { return passes(row); }));
}

void sort_search_results(std::vector<SearchResult>& rows, std::string_view sort) {
  const Order order = order_of(sort);
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (const SearchResult& row : rows) keys.push_back(key_of(row, order));
  std::vector<std::size_t> index(rows.size());
  std::iota(index.begin(), index.end(), std::size_t{0});
  // Indices are sorted rather than rows, because the keys hold views into the rows and are matched
  // to them by position. Sizes 5, none and 9 under "size" give the index order 2, 0, 1.
  std::stable_sort(index.begin(), index.end(),
                   [&](std::size_t a, std::size_t b) { return compare(keys[a], keys[b], order) < 0; });
  std::vector<SearchResult> sorted;
  sorted.reserve(rows.size());
  // Rows may be moved only now, as the sort was the last reader of the keys.
  for (std::size_t i : index) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<SearchResult> apply_search_filters(std::vector<SearchResult> rows, const SearchQuery& query) {
  const SearchFilter filter(query);
  // Filtering comes first so that no keys are computed for dropped rows.
  std::erase_if(rows, [&](const SearchResult& row) { return !filter.passes(row); });
  sort_search_results(rows, query.sort);
  return rows;
}

}  // namespace lumivane::registry

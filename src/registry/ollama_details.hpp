#pragma once
// The details of a model of the built-in Ollama catalogue: name, description and one variant
// per tag (with a size estimate) from the catalogue tables, and the README from the model's
// page on the Ollama library site (which keeps the Markdown source in its editor text area),
// or one generated from the catalogue row when the page gives none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "registry/details.hpp"
#include "registry/endpoints.hpp"
#include "registry/ollama_catalogue.hpp"
#include "registry/records.hpp"
#include "support/result.hpp"

namespace lumivane::registry::ollama {

// The least size a tag's estimate gives: 64 MiB.
inline constexpr std::uint64_t MIN_TAG_SIZE_BYTES = 67108864;
// A library page longer than this gives no README.
inline constexpr std::size_t MAX_LIBRARY_PAGE_BYTES = 4 * 1024 * 1024;

// The catalogue row of `name` (exact, case-sensitive), if any.
const LibraryEntry* find_library_entry(std::string_view name) noexcept;

// Whether `text` is a decimal number: optional sign, digits, optional fraction ("." and
// digits), optional exponent ("e" or "E", optional sign, digits), and nothing else. Its value
// when it is (a value beyond the range of a double is infinite, one below it zero).
std::optional<double> parse_decimal(std::string_view text) noexcept;

// The parameter count, in billions, that a tag names: "8b" 8, "1.5b" 1.5, "270m" 0.27,
// "8x7b" 56 (experts times size), "mini" 3.8, "medium" 14; none for any other tag.
std::optional<double> parse_ollama_tag_param_billions(std::string_view tag);

// The size estimate of a tag: 500 MiB per billion parameters (truncated, saturating, at least
// MIN_TAG_SIZE_BYTES); the catalogue size for "latest" and for tags that name no count.
std::optional<std::uint64_t> tag_size_bytes(std::string_view tag, std::optional<std::uint64_t> catalogue_size);

// One variant per tag of `name` ("latest" alone for an uncatalogued name), in tag order:
// "{name}:{tag}", the tag as quant, the size estimate, format "ollama".
std::vector<QuantVariant> ollama_tags_for(std::string_view name, std::optional<std::uint64_t> catalogue_size);

// The Markdown source in a library page's editor text area, unescaped and with the site's
// own asset links made absolute against `site_url`; none when the page has no such area or
// the area holds only blanks or "No README".
std::optional<std::string> extract_ollama_readme_markdown(std::string_view page, std::string_view site_url);

// GET {site}/library/{name} and extract its README; never fails. A name that cannot stand as
// one path segment (empty, "." or "..") is not requested.
boost::asio::awaitable<std::optional<std::string>> fetch_ollama_library_readme(http::Client client,
                                                                               std::string site_url, std::string name);

// The README written for a catalogue row when its library page gives none.
std::string generated_readme(const LibraryEntry& entry, std::string_view site_url);

// The details of a catalogue model: `id` is "ollama:{name}", "ollama/{name}" or the name.
boost::asio::awaitable<support::Result<ModelDetails>> fetch_ollama_details(std::string id, Endpoints endpoints);

}  // namespace lumivane::registry::ollama

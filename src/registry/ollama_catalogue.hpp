#pragma once
// The built-in catalogue of Ollama library models: searched without asking any server, every
// row downloadable by name through Ollama. Compiled in; never changes at run time.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/records.hpp"

namespace lumivane::registry::ollama {

inline constexpr std::size_t LIBRARY_SIZE = 65;

struct LibraryEntry {
  std::string_view name;         // library name, lower case, without tag
  std::string_view description;  // one sentence: what the model is for and who made it
  std::string_view size_text;    // download size of the default tag: "4.9GB", "274MB"
};

struct LibraryTags {
  std::string_view name;
  std::span<const std::string_view> tags;  // always starts with "latest"
};

// The three tables list the same models in the same order, popularity order.
extern const std::array<LibraryEntry, LIBRARY_SIZE> OLLAMA_LIBRARY;
extern const std::array<std::string_view, LIBRARY_SIZE> OLLAMA_POPULAR_ORDER;
extern const std::array<LibraryTags, LIBRARY_SIZE> OLLAMA_LIBRARY_TAGS;

// The model's position in OLLAMA_POPULAR_ORDER (0 for the most popular); none when unlisted.
std::optional<std::size_t> popular_rank(std::string_view name) noexcept;

// The tags of a model: its row of OLLAMA_LIBRARY_TAGS, or the single tag "latest".
std::span<const std::string_view> library_tags(std::string_view name) noexcept;

// The rows of the entries whose name, or else whose description, lower-cased contains
// `query` (already trimmed and lower-cased by the caller; empty selects every entry), in
// table order. `site_url` is the Ollama library site the rows link to.
std::vector<SearchResult> search_ollama_library(std::string_view query, std::string_view site_url);

// The search row of one entry.
SearchResult catalogue_row(const LibraryEntry& entry, std::string_view site_url);

// The name Ollama downloads the model under: unchanged when it has a tag, else
// "{name}:latest".
std::string ollama_pull_name(std::string_view name);

}  // namespace lumivane::registry::ollama

#pragma once
// Families of Hub repositories: publishers often split one model into one repository per
// quantisation or weight format ("Tiny-3B-4bit", "Tiny-3B-8bit", "Tiny-3B-GGUF"). These
// functions recognise such families by their names alone (no request is made) and fold each
// into one row that lists the variants of all its repositories.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/records.hpp"

namespace lumivane::registry::grouping {

// Suffix tables, lower case, each tried in this order.
inline constexpr std::array<std::string_view, 13> QUANT_BIT_SUFFIXES = {
    "-4bit",  "-5bit", "-6bit", "-8bit", "-4-bit", "-5-bit", "-6-bit",
    "-8-bit", "-bf16", "-fp16", "-fp32", "-f16",   "-f32",
};
inline constexpr std::array<std::string_view, 34> QUANT_TYPE_SUFFIXES = {
    "-iq2_xxs", "-iq2_xs", "-iq3_xxs", "-iq3_xs",  "-iq4_xs", "-iq4_nl", "-iq1_s",  "-iq1_m",  "-iq2_s",
    "-iq2_m",   "-iq3_s",  "-iq3_m",   "-q3_k_xl", "-q3_k_s", "-q3_k_m", "-q3_k_l", "-q4_k_s", "-q4_k_m",
    "-q4_k_l",  "-q5_k_s", "-q5_k_m",  "-q5_k_l",  "-q2_k_s", "-q2_k",   "-q3_k",   "-q4_k",   "-q5_k",
    "-q6_k",    "-q8_k",   "-q4_0",    "-q4_1",    "-q5_0",   "-q5_1",   "-q8_0",
};
inline constexpr std::array<std::string_view, 2> FORMAT_SUFFIXES = {"-gguf", "-mlx"};

// Quantisation labels looked for in an upper-cased repository name, in this order.
inline constexpr std::array<std::string_view, 29> QUANT_LABELS = {
    "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ3_XS", "IQ4_XS", "IQ4_NL", "IQ1_S",  "IQ1_M",  "IQ2_S",  "IQ2_M",
    "IQ3_S",   "IQ3_M",  "Q3_K_XL", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S", "Q4_K_M", "Q4_K_L", "Q5_K_S",
    "Q5_K_M",  "Q5_K_L", "Q2_K",    "Q4_0",   "Q4_1",   "Q5_0",   "Q5_1",   "Q6_K",   "Q8_0",
};

// (owner lower-cased, repository) of "owner/repo", with a leading "hf:" removed; an id
// without "/" has an empty owner and is the repository as a whole.
std::pair<std::string, std::string> split_hf_id(std::string_view id);

// `name` without the first suffix of `suffixes` that it ends with (ASCII letters compared
// without case) while being longer than it; the rest keeps its case. None when none matches.
std::optional<std::string> strip_one_suffix(std::string_view name, std::span<const std::string_view> suffixes);

// `name` without its trailing quantisation suffixes ("Foo-bf16-4bit" gives "Foo").
std::string strip_quant_suffixes(std::string_view name);
// `name` without its trailing format suffixes ("Foo-GGUF-MLX" gives "Foo").
std::string strip_format_suffixes(std::string_view name);

// The downloadable variant that a Hub row stands for: the repository id as file name and
// repository, a label from its name ("4BIT", "Q4_K_M", "MLX", "GGUF", "default") and its
// format ("MLX", "GGUF", its first format, or "HF").
QuantVariant variant_from_member(const SearchResult& row);

// The display name of a family of repository names (empty for none).
std::string display_repo_name(std::span<const std::string> repo_names);

// The row's repository id: its name without a leading "hf:".
std::string hf_repo_id(const SearchResult& row);

// The rows with every family of Hub repositories folded into one row led by its most
// downloaded member; families in the order they first appear, then the rows of other
// sources in their order.
std::vector<SearchResult> group_hf_search_results(std::vector<SearchResult> rows);

// `own` and the variants of every sibling repository (those without a repository get the
// sibling's id), sorted by format, quant and file name, without repeats.
std::vector<QuantVariant> merge_sibling_variants(
    std::vector<QuantVariant> own, const std::vector<std::pair<std::string, std::vector<QuantVariant>>>& siblings);

}  // namespace lumivane::registry::grouping

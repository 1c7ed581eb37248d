/*
 * Folds Hub search rows that are the same model in different quantizations or formats into one row
 * per family. group_hf_search_results finds families by owner and stripped repository name, and
 * fold_family merges each one around its leading member. The suffix strippers serve both the
 * family key and the display name, so a change to them affects which rows merge as well as what is
 * shown. merge_sibling_variants joins variant lists that were gathered per repository.
 */
#include "registry/grouping.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

#include "registry/text_keys.hpp"
#include "support/text.hpp"

namespace lumivane::registry::grouping {
namespace {

std::string_view without_hf_prefix(std::string_view id) {
  if (id.starts_with("hf:")) id.remove_prefix(3);
  return id;
}

bool any_iequals(const std::vector<std::string>& values, std::string_view wanted) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return support::iequals_ascii(v, wanted); });
}

// The first match wins, so the order of the tests matters. A bit width beats a format:
// "model-4bit-mlx" gives "4BIT", and "MLX" or "GGUF" is used only when nothing more exact is
// found.
std::string quant_label(std::string_view repo_name) {
  const std::string l = lower(repo_name);
  if (contains(l, "4bit") || contains(l, "4-bit")) return "4BIT";
  if (contains(l, "5bit") || contains(l, "5-bit")) return "5BIT";
  if (contains(l, "6bit") || contains(l, "6-bit")) return "6BIT";
  if (contains(l, "8bit") || contains(l, "8-bit")) return "8BIT";
  // This must come before the next test, since "bf16" also contains "f16".
  if (contains(l, "bf16")) return "BF16";
  if (contains(l, "fp16") || contains(l, "f16")) return "FP16";
  if (contains(l, "fp32") || contains(l, "f32")) return "FP32";
  const std::string u = upper(repo_name);
  // A label that contains another one is reported only if it stands earlier in this list.
  for (std::string_view label : QUANT_LABELS)
    if (contains(u, label)) return std::string(label);
  if (contains(l, "mlx")) return "MLX";
  if (contains(l, "gguf")) return "GGUF";
  return "default";
}

// The name alone is enough to decide, even when the formats say otherwise. MLX is tested before
// GGUF, so a row showing both counts as MLX.
std::string variant_format(const SearchResult& row) {
  const std::string name = lower(row.name);
  if (any_iequals(row.formats, "mlx") || contains(name, "mlx")) return "MLX";
  if (any_iequals(row.formats, "gguf") || contains(name, "gguf")) return "GGUF";
  if (!row.formats.empty()) return row.formats.front();
  return "HF";
}

// The member that leads a family: most downloads, then most likes, then the greatest name;
// the later member on a full tie.
bool leads_over(const SearchResult& candidate, const SearchResult& leader) {
  const auto key = [](const SearchResult& r) {
    return std::make_tuple(r.downloads.value_or(0), r.likes.value_or(0), std::string_view(r.name));
  };
  return key(candidate) >= key(leader);
}

bool same_variant(const QuantVariant& a, const QuantVariant& b) {
  return a.quant == b.quant && a.format == b.format && a.repo_id == b.repo_id;
}

SearchResult fold_family(const std::vector<const SearchResult*>& members) {
  // A family of one is returned as an ordinary row, with the grouping fields cleared but its
  // quantization kept.
  if (members.size() == 1) {
    SearchResult row = *members.front();
    row.display_name.reset();
    row.variant_count.reset();
    row.sibling_repo_ids.clear();
    row.quant_variants.clear();
    return row;
  }
  const SearchResult* leader = members.front();
  for (const SearchResult* m : members)
    if (leads_over(*m, *leader)) leader = m;

  // All fields not replaced below, such as downloads and likes, are the leader's own and not sums
  // over the family.
  SearchResult row = *leader;
  std::vector<std::string> repo_names;
  repo_names.reserve(members.size());
  for (const SearchResult* m : members) repo_names.push_back(split_hf_id(m->name).second);
  const std::string owner = split_hf_id(leader->name).first;
  const std::string display = display_repo_name(repo_names);
  // The owner part is lower-case here, because split_hf_id folds it.
  row.display_name = owner.empty() ? display : owner + "/" + display;

  std::vector<QuantVariant> variants;
  variants.reserve(members.size());
  for (const SearchResult* m : members) variants.push_back(variant_from_member(*m));
  std::stable_sort(variants.begin(), variants.end(), [](const QuantVariant& a, const QuantVariant& b) {
    return std::tie(a.format, a.quant) < std::tie(b.format, b.quant);
  });
  // unique drops only neighbours that are equal, so it depends on the sort above. The count is
  // taken afterwards and thus equals the length of the list.
  variants.erase(std::unique(variants.begin(), variants.end(), same_variant), variants.end());
  row.variant_count = static_cast<std::uint32_t>(variants.size());
  row.quant_variants = std::move(variants);

  row.sibling_repo_ids.clear();
  // The leader's own repository is in this list too, in member order.
  for (const SearchResult* m : members) row.sibling_repo_ids.push_back(hf_repo_id(*m));
  // One quantization can't describe the whole family; quant_variants lists them instead.
  row.quantization.reset();
  return row;
}

}  // namespace

// Only the owner is lower-cased, and only the first slash splits. "hf:Org/Model-GGUF" gives "org"
// and "Model-GGUF"; an id without a slash gets an empty owner.
std::pair<std::string, std::string> split_hf_id(std::string_view id) {
  id = without_hf_prefix(id);
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(id)};
  return {lower(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// Suffixes must be given in lower case, since they are compared with the folded name. ASCII
// folding keeps the length, so the cut also fits the original name, whose case is preserved. A
// name that consists of nothing but the suffix is left alone, so the result is never empty.
std::optional<std::string> strip_one_suffix(std::string_view name, std::span<const std::string_view> suffixes) {
  const std::string folded = support::to_lower_ascii(name);
  for (std::string_view suffix : suffixes) {
    if (folded.size() > suffix.size() && std::string_view(folded).ends_with(suffix))
      return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

// Repeats until neither list matches, so stacked suffixes come off one at a time, with the bit
// suffixes tried first in each round.
std::string strip_quant_suffixes(std::string_view name) {
  std::string current(name);
  for (;;) {
    std::optional<std::string> next = strip_one_suffix(current, QUANT_BIT_SUFFIXES);
    if (!next) next = strip_one_suffix(current, QUANT_TYPE_SUFFIXES);
    if (!next) return current;
    current = std::move(*next);
  }
}

std::string strip_format_suffixes(std::string_view name) {
  std::string current(name);
  while (std::optional<std::string> next = strip_one_suffix(current, FORMAT_SUFFIXES)) current = std::move(*next);
  return current;
}

std::string hf_repo_id(const SearchResult& row) { return std::string(without_hf_prefix(row.name)); }

QuantVariant variant_from_member(const SearchResult& row) {
  std::string repo_id = hf_repo_id(row);
  const std::string repo_name = split_hf_id(repo_id).second;
  QuantVariant v;
  v.quant = quant_label(repo_name);
  v.size_bytes = row.size_bytes;
  v.format = variant_format(row);
  // Copied before repo_id is moved from on the next line. The repository id stands in for a file
  // name here, as a search row names no file.
  v.filename = repo_id;
  v.repo_id = std::move(repo_id);
  return v;
}

std::string display_repo_name(std::span<const std::string> repo_names) {
  if (repo_names.empty()) return {};
  std::vector<std::string> stripped;
  stripped.reserve(repo_names.size());
  for (const std::string& n : repo_names) stripped.push_back(strip_quant_suffixes(n));
  // The base comes from the first name given, not from the family's leader, so its spelling
  // depends on the row order.
  const std::string base = strip_format_suffixes(stripped.front());
  const auto all_end_with = [&](std::string_view suffix) {
    return std::all_of(stripped.begin(), stripped.end(),
                       [&](const std::string& s) { return lower(s).ends_with(suffix); });
  };
  // The format is put back only if every name still ends in it once the quantization is stripped.
  // A family that mixes formats shows the bare base.
  if (all_end_with("-mlx")) return base + "-MLX";
  if (all_end_with("-gguf")) return base + "-GGUF";
  return base;
}

// Families come out in the order of their first rows, followed by all rows of other sources in
// their own order, so an interleaved input order isn't kept. The lists hold pointers into rows,
// which must not grow or shrink until the output is built.
std::vector<SearchResult> group_hf_search_results(std::vector<SearchResult> rows) {
  std::vector<std::vector<const SearchResult*>> families;
  std::map<std::pair<std::string, std::string>, std::size_t> family_of;
  std::vector<SearchResult*> others;
  for (SearchResult& row : rows) {
    if (row.source != "huggingface") {
      others.push_back(&row);
      continue;
    }
    auto [owner, repo] = split_hf_id(row.name);
    // Quantization suffixes go first because one at the end would hide a format suffix before it.
    // The key is lower-case throughout, so spelling differences don't split a family.
    std::pair<std::string, std::string> key{std::move(owner), lower(strip_format_suffixes(strip_quant_suffixes(repo)))};
    // The size is read before the new family is added, so it is the index of the slot created
    // next: with two families present, a new key gets 2.
    auto [it, fresh] = family_of.try_emplace(std::move(key), families.size());
    if (fresh) families.emplace_back();
    families[it->second].push_back(&row);
  }

  std::vector<SearchResult> out;
  out.reserve(families.size() + others.size());
  for (const auto& members : families) out.push_back(fold_family(members));
  for (SearchResult* row : others) out.push_back(std::move(*row));
  return out;
}

std::vector<QuantVariant> merge_sibling_variants(
    std::vector<QuantVariant> own, const std::vector<std::pair<std::string, std::vector<QuantVariant>>>& siblings) {
  std::vector<QuantVariant> all = std::move(own);
  for (const auto& [repo_id, variants] : siblings) {
    for (QuantVariant v : variants) {
      // Variants without a repository take the sibling's id, so that they stay apart from equal
      // ones in other repositories.
      if (!v.repo_id) v.repo_id = repo_id;
      all.push_back(std::move(v));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const QuantVariant& a, const QuantVariant& b) {
    return std::tie(a.format, a.quant, a.filename) < std::tie(b.format, b.quant, b.filename);
  });
  // Size is not compared, so duplicates may differ in it. The sort is stable and the model's own
  // variants were put in first, so of two equal neighbours the own one is kept.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const QuantVariant& a, const QuantVariant& b) {
                          return same_variant(a, b) && a.filename == b.filename;
                        }),
            all.end());
  return all;
}

}  // namespace lumivane::registry::grouping

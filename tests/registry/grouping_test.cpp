// Families of Hub repositories: suffixes, variants, display names, folding and merging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/grouping.hpp"

namespace lumivane::registry::grouping {
namespace {

using ::testing::ElementsAre;

// Every row gets a quantization, so a test can see that folding a family clears it while a lone
// row keeps it.
SearchResult hub_row(std::string id, std::optional<std::uint64_t> downloads = std::nullopt,
                     std::vector<std::string> formats = {}) {
  SearchResult r;
  r.id = "hf:" + id;
  r.name = id;
  r.source = "huggingface";
  r.downloads = downloads;
  r.formats = std::move(formats);
  r.quantization = "Q4_K_M";
  return r;
}

TEST(Grouping, SuffixesAndIds) {
  // The owner is lower-cased because families compare it; the repository part keeps its spelling
  // for display.
  EXPECT_EQ(split_hf_id("hf:Acme/Foo-7B"), (std::pair<std::string, std::string>{"acme", "Foo-7B"}));
  // Only a lower-case "hf:" is taken off. Here it stays in front of the slash and becomes part of
  // the owner, lower-cased with it.
  EXPECT_EQ(split_hf_id("HF:acme/x"), (std::pair<std::string, std::string>{"hf:acme", "x"}));
  EXPECT_EQ(split_hf_id("solo"), (std::pair<std::string, std::string>{"", "solo"}));
  // The cut is at the first slash, and later ones stay in the repository part.
  EXPECT_EQ(split_hf_id("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));

  struct Case {
    const char* name;
    const char* quant_stripped;
    const char* format_stripped;
  };
  const Case cases[] = {
      {"Foo-bf16-4bit", "Foo", "Foo-bf16-4bit"},
      {"Foo-GGUF-MLX", "Foo-GGUF-MLX", "Foo"},
      {"Foo-7B-Q4_K_M-GGUF", "Foo-7B-Q4_K_M-GGUF", "Foo-7B-Q4_K_M"},
      {"Foo-7B-IQ2_XXS", "Foo-7B", "Foo-7B-IQ2_XXS"},
      {"Foo-q2_k_s", "Foo", "Foo-q2_k_s"},
      {"-gguf", "-gguf", "-gguf"},  // nothing would remain
      {"-4bit", "-4bit", "-4bit"},
      {"x-4bit", "x", "x-4bit"},
  };
  // Each function repeats its cut while the end of the name still fits its own list, and stops at
  // the first end that does not. "Foo-bf16-4bit" loses "-4bit", then "-bf16". "Foo-7B-Q4_K_M-GGUF"
  // loses nothing to the first function, since "-GGUF" covers the quantisation.
  for (const auto& c : cases) {
    EXPECT_EQ(strip_quant_suffixes(c.name), c.quant_stripped) << c.name;
    EXPECT_EQ(strip_format_suffixes(c.name), c.format_stripped) << c.name;
  }
  // Only ASCII letters fold, so the cut always takes the suffix's own bytes: "İ" (2 bytes)
  // would lower-case to 3 under full case mapping and shift the cut into a character.
  EXPECT_EQ(strip_one_suffix("\xC4\xB0x-GGUF", FORMAT_SUFFIXES), "\xC4\xB0x");
  // No match is an empty optional and not the unchanged name, so a caller that strips repeatedly
  // knows when to stop.
  EXPECT_EQ(strip_one_suffix("x-GGU\xC3\x9F", FORMAT_SUFFIXES), std::nullopt);
  EXPECT_EQ(strip_one_suffix("plain", FORMAT_SUFFIXES), std::nullopt);
}

TEST(Grouping, VariantOfOneRepository) {
  struct Case {
    const char* id;
    std::vector<std::string> formats;
    const char* quant;
    const char* format;
  };
  // The label comes from the name: a quantisation first, even in front of a format suffix as in
  // "Tiny-iq3_xxs-gguf", then the format suffix itself, then "default". Spellings are unified, so
  // "f16" gives FP16 and "8-bit" gives 8BIT. For the format, an MLX name beats a listed
  // "Safetensors", other listed formats are used as they are, and "HF" is left when nothing tells.
  const Case cases[] = {
      {"acme/Foo-7B-Instruct-Q4_K_M", {}, "Q4_K_M", "HF"},
      {"acme/Foo-7B", {"Safetensors"}, "default", "Safetensors"},
      {"acme-mlx/Tiny-3B-4bit", {}, "4BIT", "MLX"},
      {"acme/Tiny-8-bit", {"GGUF"}, "8BIT", "GGUF"},
      {"acme/Tiny-bf16", {"mlx"}, "BF16", "MLX"},
      {"acme/Tiny-f16", {}, "FP16", "HF"},
      {"acme/Tiny-F32", {}, "FP32", "HF"},
      {"acme/Tiny-MLX", {"Safetensors"}, "MLX", "MLX"},
      {"acme/Tiny-gguf", {}, "GGUF", "GGUF"},
      {"acme/Tiny-iq3_xxs-gguf", {}, "IQ3_XXS", "GGUF"},
  };
  for (const auto& c : cases) {
    QuantVariant v = variant_from_member(hub_row(c.id, 7, c.formats));
    EXPECT_EQ(v.quant, c.quant) << c.id;
    EXPECT_EQ(v.format, c.format) << c.id;
    // The variant stands for the whole repository and not for one file, so the repository id fills
    // both fields.
    EXPECT_EQ(v.filename, c.id);
    EXPECT_EQ(v.repo_id, c.id);
  }
  SearchResult prefixed = hub_row("acme/x-GGUF");
  prefixed.name = "hf:acme/x-GGUF";
  prefixed.size_bytes = 42;
  // The "hf:" prefix is taken off the name before it goes into the filename and the repository id,
  // and the row's size is carried over.
  EXPECT_EQ(variant_from_member(prefixed), (QuantVariant{"acme/x-GGUF", "GGUF", 42, "GGUF", "acme/x-GGUF"}));
  EXPECT_EQ(hf_repo_id(prefixed), "acme/x-GGUF");
}

TEST(Grouping, DisplayNames) {
  const std::vector<std::string> none;
  EXPECT_EQ(display_repo_name(none), "");
  EXPECT_EQ(display_repo_name(std::vector<std::string>{"Tiny-3B-Instruct-4bit", "Tiny-3B-Instruct-8bit"}),
            "Tiny-3B-Instruct");
  // The names differ only in case, so they count as one. The upper-case spelling is returned, and
  // in the next check it wins even from second place.
  EXPECT_EQ(display_repo_name(std::vector<std::string>{"Foo-7B-GGUF", "Foo-7B-gguf"}), "Foo-7B-GGUF");
  EXPECT_EQ(display_repo_name(std::vector<std::string>{"Foo-mlx-4bit", "Foo-MLX-8bit"}), "Foo-MLX");
  // Without quantisations "Foo-mlx" and "Foo-GGUF" still differ, so the format suffixes are cut
  // too and both become "Foo".
  EXPECT_EQ(display_repo_name(std::vector<std::string>{"Foo-mlx-4bit", "Foo-GGUF"}), "Foo");
}

TEST(Grouping, FamiliesFoldIntoTheirMostDownloadedMember) {
  SearchResult other;
  other.id = "ollama:x";
  other.name = "x";
  other.source = "ollama";
  std::vector<SearchResult> rows = {
      other,
      hub_row("acme-mlx/Tiny-3B-Instruct-4bit", 2000, {"MLX"}),
      hub_row("acme/Solo-1B"),
      hub_row("acme-mlx/Tiny-3B-Instruct-8bit", 5000, {"MLX"}),
  };
  const auto grouped = group_hf_search_results(rows);
  // The checks below index up to grouped[2], so any other count has to end the test.
  ASSERT_EQ(grouped.size(), 3u);
  const SearchResult& family = grouped[0];
  EXPECT_EQ(family.name, "acme-mlx/Tiny-3B-Instruct-8bit");
  EXPECT_EQ(family.id, "hf:acme-mlx/Tiny-3B-Instruct-8bit");
  // The count is the leader's own and not the sum of 7000.
  EXPECT_EQ(family.downloads, 5000u);
  EXPECT_EQ(family.display_name, "acme-mlx/Tiny-3B-Instruct");
  EXPECT_EQ(family.variant_count, 2u);
  EXPECT_THAT(family.quant_variants, ElementsAre(QuantVariant{"acme-mlx/Tiny-3B-Instruct-4bit", "4BIT", std::nullopt,
                                                              "MLX", "acme-mlx/Tiny-3B-Instruct-4bit"},
                                                 QuantVariant{"acme-mlx/Tiny-3B-Instruct-8bit", "8BIT", std::nullopt,
                                                              "MLX", "acme-mlx/Tiny-3B-Instruct-8bit"}));
  // The list names every member, the leader included, so a details request built from it has to
  // skip the repository itself.
  EXPECT_THAT(family.sibling_repo_ids, ElementsAre("acme-mlx/Tiny-3B-Instruct-4bit", "acme-mlx/Tiny-3B-Instruct-8bit"));
  // The members came in with Q4_K_M; one value would be misleading for a row that covers several.
  EXPECT_FALSE(family.quantization);
  EXPECT_EQ(grouped[1], rows[2]);  // a family of one stays as it was
  EXPECT_EQ(grouped[2], rows[0]);  // other sources come last, in their order
}

TEST(Grouping, FamilyKeysAndLeaders) {
  // Prints the display name beside the leading member's name. A "-" marks a row that was not
  // folded, as only families get a display name.
  auto names = [](const std::vector<SearchResult>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.display_name.value_or("-") + " " + r.name);
    return out;
  };
  // The format suffix goes after the quantisation suffixes only: two families.
  EXPECT_THAT(names(group_hf_search_results({hub_row("acme/Foo-7B-Q4_K_M-GGUF"), hub_row("acme/Foo-7B-Q8_0-GGUF")})),
              ElementsAre("- acme/Foo-7B-Q4_K_M-GGUF", "- acme/Foo-7B-Q8_0-GGUF"));
  // The keys ignore case, so these two fold. The display name takes the upper-case spelling while
  // the leader is "gguf", because lower-case letters compare greater.
  EXPECT_THAT(names(group_hf_search_results({hub_row("acme/Foo-7B-GGUF"), hub_row("acme/Foo-7B-gguf")})),
              ElementsAre("acme/Foo-7B-GGUF acme/Foo-7B-gguf"));  // equal counts: the greater name leads
  // Owners compare lower-cased; the display name uses the leader's owner lower-cased.
  EXPECT_THAT(names(group_hf_search_results({hub_row("Acme/Foo-7B-4bit", 9), hub_row("acme/Foo-7B-8bit", 1)})),
              ElementsAre("acme/Foo-7B Acme/Foo-7B-4bit"));
  // Likes break a tie of downloads; a full tie goes to the later member.
  SearchResult a = hub_row("acme/Bar-4bit", 5), b = hub_row("acme/Bar-8bit", 5);
  // With equal downloads and no likes the greater name, Bar-8bit, would lead, so the expected
  // Bar-4bit can only come from this line.
  a.likes = 3;
  EXPECT_THAT(names(group_hf_search_results({a, b})), ElementsAre("acme/Bar acme/Bar-4bit"));
  // Both rows share name and counts; the url is the one trace of which of them was kept.
  SearchResult c = hub_row("acme/Baz-4bit"), d = c;
  d.url = "later";
  EXPECT_EQ(group_hf_search_results({c, d})[0].url, "later");
  // Without an owner the display name stands alone.
  EXPECT_THAT(names(group_hf_search_results({hub_row("Qux-4bit"), hub_row("Qux-8bit")})), ElementsAre("Qux Qux-8bit"));
}

TEST(Grouping, RepeatedVariantsCollapse) {
  SearchResult a = hub_row("acme/Foo-GGUF", 2, {"GGUF"});
  SearchResult b = a;
  // Only the name changes and the id stays that of a. The sibling list below still shows the new
  // spelling, so it is built from names.
  b.name = "acme/foo-gguf";
  const auto grouped = group_hf_search_results({a, a, b});
  ASSERT_EQ(grouped.size(), 1u);
  // Variants and siblings are counted differently: three members leave two variants, while the
  // sibling list keeps all three entries, the repeat included.
  EXPECT_EQ(grouped[0].variant_count, 2u);  // a repeat right after its twin goes
  EXPECT_THAT(grouped[0].sibling_repo_ids, ElementsAre("acme/Foo-GGUF", "acme/Foo-GGUF", "acme/foo-gguf"));
}

TEST(Grouping, MergeSiblingVariants) {
  const std::vector<QuantVariant> own = {{"x-Q4_K_M.gguf", "Q4_K_M", std::nullopt, "GGUF", "a/x"}};
  const std::vector<std::pair<std::string, std::vector<QuantVariant>>> siblings = {
      {"a/y",
       {{"y-Q8_0.gguf", "Q8_0", std::nullopt, "GGUF", std::nullopt},
        {"y-Q4_K_M.gguf", "Q4_K_M", std::nullopt, "GGUF", std::nullopt}}},
      {"a/z", {{"x-Q4_K_M.gguf", "Q4_K_M", std::nullopt, "GGUF", "a/x"}}},  // a repeat of the own one
  };
  // A variant without a repository gets the id of the sibling it came from; one that has a
  // repository keeps it. That makes the entry under a/z equal to the own one, so it goes. The
  // result is ordered by quantisation across all repositories, which is why a/y's Q4_K_M moves
  // ahead of its Q8_0.
  EXPECT_THAT(merge_sibling_variants(own, siblings),
              ElementsAre(QuantVariant{"x-Q4_K_M.gguf", "Q4_K_M", std::nullopt, "GGUF", "a/x"},
                          QuantVariant{"y-Q4_K_M.gguf", "Q4_K_M", std::nullopt, "GGUF", "a/y"},
                          QuantVariant{"y-Q8_0.gguf", "Q8_0", std::nullopt, "GGUF", "a/y"}));
}

}  // namespace
}  // namespace lumivane::registry::grouping

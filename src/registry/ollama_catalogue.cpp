/*
 * Answers lookups and searches on a built-in model catalogue, without network access, from one
 * compile-time table. A static_assert checks kSource during the build, and the three public arrays
 * are derived from it, so an index means the same model in each of them. popular_rank and
 * library_tags look names up in those arrays, while search_ollama_library filters the entries and
 * turns each match into a row through catalogue_row. The arrays are const, so readers need no lock
 * once they are initialised. To change the catalogue, edit kSource and keep LIBRARY_SIZE equal to
 * its number of rows.
 */
#include "registry/ollama_catalogue.hpp"

#include <algorithm>

#include "adapters/model_meta.hpp"
#include "registry/text_keys.hpp"

namespace lumivane::registry::ollama {
namespace {

// Equals the longest tag lists in the table, such as that of "qwen3" with "latest" and eight
// sizes. A row with ten tags does not compile until this is raised.
inline constexpr std::size_t kMaxTags = 9;

// The one source of the catalogue, in popularity order: name, download size of the default
// tag, the library's tags (unused places empty), description.
struct SourceRow {
  // The views in a row refer to string literals, which live as long as the program, so views
  // copied into the public arrays stay valid. The name is the lookup key and is compared character
  // for character.
  std::string_view name;
  std::string_view size_text;
  std::array<std::string_view, kMaxTags> tags;
  std::string_view description;
};

// The position of a row is its rank, so moving a row changes both what popular_rank returns and
// the order of search results. More rows than LIBRARY_SIZE do not compile; with fewer, the array
// is filled up with rows whose name is empty, and source_is_sound rejects those.
constexpr std::array<SourceRow, LIBRARY_SIZE> kSource = {{
    {"llama3.1",
     "4.9GB",
     {"latest", "8b", "70b", "405b"},
     "Meta's Llama 3.1 general-purpose chat model with a 128K context window, in 8B, 70B and 405B sizes."},
    {"deepseek-r1",
     "5.2GB",
     {"latest", "1.5b", "7b", "8b", "14b", "32b", "70b", "671b"},
     "DeepSeek's open reasoning model family, from small distilled versions up to the full 671B model."},
    {"nomic-embed-text",
     "274MB",
     {"latest"},
     "Nomic AI's long-context text embedding model for semantic search and retrieval."},
    {"llama3.2",
     "2.0GB",
     {"latest", "1b", "3b"},
     "Meta's small Llama 3.2 models in 1B and 3B sizes, built for on-device chat, summarisation and tool use."},
    {"qwen2.5",
     "4.7GB",
     {"latest", "0.5b", "1.5b", "3b", "7b", "14b", "32b", "72b"},
     "Alibaba's Qwen2.5 multilingual chat models from 0.5B to 72B, strong at coding, maths and long context."},
    {"gemma3",
     "3.3GB",
     {"latest", "270m", "1b", "4b", "12b", "27b"},
     "Google's Gemma 3 models from 270M to 27B, with image understanding in the larger sizes."},
    {"qwen3",
     "5.2GB",
     {"latest", "0.6b", "1.7b", "4b", "8b", "14b", "30b", "32b", "235b"},
     "Alibaba's Qwen3 family of dense and mixture-of-experts models that can switch step-by-step thinking on for "
     "reasoning."},
    {"mistral", "4.4GB", {"latest", "7b"}, "Mistral AI's fast 7B general-purpose chat model."},
    {"gemma2", "5.4GB", {"latest", "2b", "9b", "27b"}, "Google's Gemma 2 chat models in 2B, 9B and 27B sizes."},
    {"gemma4",
     "9.6GB",
     {"latest", "e2b", "e4b", "12b", "26b", "31b"},
     "Google's Gemma 4 open multimodal models for chat, reasoning and image understanding."},
    {"llama3", "4.7GB", {"latest", "8b", "70b"}, "Meta's Llama 3 instruction-tuned chat models in 8B and 70B sizes."},
    {"qwen2.5-coder",
     "4.7GB",
     {"latest", "0.5b", "1.5b", "3b", "7b", "14b", "32b"},
     "Alibaba's code-specialised Qwen2.5 models for code generation, reasoning and repair."},
    {"qwen3.5",
     "6.6GB",
     {"latest", "0.8b", "2b", "4b", "9b", "27b", "35b", "122b"},
     "Alibaba's Qwen3.5 multimodal models for chat, reasoning and agent tasks."},
    {"phi3",
     "2.2GB",
     {"latest", "3.8b", "14b"},
     "Microsoft's lightweight Phi-3 models in Mini (3.8B) and Medium (14B) sizes for reasoning on modest hardware."},
    {"mxbai-embed-large",
     "670MB",
     {"latest", "335m"},
     "Mixedbread AI's large English text embedding model for retrieval and semantic search."},
    {"llava",
     "4.7GB",
     {"latest", "7b", "13b", "34b"},
     "The LLaVA research team's vision-language model that answers questions about images by pairing a vision encoder "
     "with a language model."},
    {"gpt-oss",
     "14GB",
     {"latest", "20b", "120b"},
     "OpenAI's open-weight reasoning models in 20B and 120B sizes, built for agentic tasks and tool use."},
    {"qwen3-coder",
     "19GB",
     {"latest", "30b", "480b"},
     "Alibaba's agentic coding models for long, repository-scale programming tasks."},
    {"gemma",
     "5.0GB",
     {"latest", "2b", "7b"},
     "Google's first-generation Gemma lightweight chat models in 2B and 7B sizes."},
    {"qwen",
     "2.3GB",
     {"latest", "0.5b", "1.8b", "4b", "7b", "14b", "32b", "72b", "110b"},
     "Alibaba's Qwen 1.5 chat models from 0.5B to 110B parameters."},
    {"phi4",
     "9.1GB",
     {"latest", "14b"},
     "Microsoft's 14B Phi-4 model, trained for strong reasoning on compact hardware."},
    {"glm-ocr",
     "2.2GB",
     {"latest"},
     "Zhipu AI's GLM vision model for optical character recognition and document reading."},
    {"llama2", "3.8GB", {"latest", "7b", "13b", "70b"}, "Meta's Llama 2 chat models in 7B, 13B and 70B sizes."},
    {"bge-m3",
     "1.2GB",
     {"latest", "567m"},
     "BAAI's multilingual BGE-M3 embedding model for dense, sparse and multi-vector retrieval."},
    {"qwen3.6", "23GB", {"latest", "27b", "35b"}, "Alibaba's Qwen3.6 models for chat, coding and agent workflows."},
    {"codellama",
     "3.8GB",
     {"latest", "7b", "13b", "34b", "70b"},
     "Meta's Code Llama models for code generation, completion and discussion about code."},
    {"qwen3-vl",
     "6.1GB",
     {"latest", "2b", "4b", "8b", "30b", "32b", "235b"},
     "Alibaba's Qwen3 vision-language models for image, document and video understanding."},
    {"qwen2",
     "4.4GB",
     {"latest", "0.5b", "1.5b", "7b", "72b"},
     "Alibaba's Qwen2 multilingual chat models from 0.5B to 72B."},
    {"tinyllama",
     "638MB",
     {"latest", "1.1b"},
     "The TinyLlama project's compact 1.1B chat model on the Llama architecture, for constrained devices."},
    {"mistral-nemo",
     "7.1GB",
     {"latest", "12b"},
     "Mistral AI's 12B chat model built with NVIDIA, with a 128K context window."},
    {"minicpm-v",
     "5.5GB",
     {"latest", "8b"},
     "OpenBMB's MiniCPM-V multimodal model for image understanding on small hardware."},
    {"llama3.2-vision",
     "7.8GB",
     {"latest", "11b", "90b"},
     "Meta's Llama 3.2 Vision models in 11B and 90B sizes for image reasoning and captioning."},
    {"qwen2.5vl",
     "6.0GB",
     {"latest", "3b", "7b", "32b", "72b"},
     "Alibaba's Qwen2.5-VL vision-language models for documents, charts and visual agents."},
    {"deepseek-coder",
     "776MB",
     {"latest", "1.3b", "6.7b", "33b"},
     "DeepSeek's code models, trained on two trillion tokens of code and natural language."},
    {"llama3.3",
     "43GB",
     {"latest", "70b"},
     "Meta's 70B Llama 3.3 chat model, close in quality to the far larger Llama 3.1 405B."},
    {"dolphin3",
     "4.9GB",
     {"latest", "8b"},
     "Cognitive Computations' Dolphin 3.0, a Llama 3.1 8B fine-tune for general chat, coding, maths and agent use."},
    {"qwen3-embedding",
     "4.7GB",
     {"latest", "0.6b", "4b", "8b"},
     "Alibaba's Qwen3 text embedding models for multilingual retrieval and ranking."},
    {"smollm2",
     "1.8GB",
     {"latest", "135m", "360m", "1.7b"},
     "Hugging Face's SmolLM2 compact models from 135M to 1.7B parameters."},
    {"deepseek-v3",
     "404GB",
     {"latest", "671b"},
     "DeepSeek's 671B mixture-of-experts chat model with 37B parameters active per token."},
    {"olmo2",
     "4.5GB",
     {"latest", "7b", "13b"},
     "The Allen Institute for AI's fully open OLMo 2 language models in 7B and 13B sizes."},
    {"all-minilm",
     "46MB",
     {"latest", "22m", "33m"},
     "Sentence Transformers' small MiniLM embedding models for sentence similarity."},
    {"codegemma",
     "5.0GB",
     {"latest", "2b", "7b"},
     "Google's CodeGemma models for code completion, generation and instruction following."},
    {"deepseek-coder-v2",
     "8.9GB",
     {"latest", "16b", "236b"},
     "DeepSeek's mixture-of-experts code model for code generation and reasoning across many programming languages."},
    {"mistral-small",
     "14GB",
     {"latest", "22b", "24b"},
     "Mistral AI's Mistral Small models in 22B and 24B sizes for fast, capable chat."},
    {"snowflake-arctic-embed",
     "669MB",
     {"latest", "22m", "33m", "110m", "137m", "335m"},
     "Snowflake's Arctic Embed text embedding models, tuned for retrieval."},
    {"orca-mini",
     "2.0GB",
     {"latest", "3b", "7b", "13b", "70b"},
     "Pankaj Mathur's Orca Mini general-purpose models, trained on explanation-style data."},
    {"granite3.1-moe",
     "2.0GB",
     {"latest", "1b", "3b"},
     "IBM's Granite 3.1 mixture-of-experts models in 1B and 3B sizes for low-latency use."},
    {"starcoder2",
     "1.7GB",
     {"latest", "3b", "7b", "15b"},
     "BigCode's StarCoder2 open code models in 3B, 7B and 15B sizes."},
    {"nemotron-3-super", "87GB", {"latest", "120b"}, "NVIDIA's Nemotron 3 Super model for reasoning and agent tasks."},
    {"mixtral",
     "26GB",
     {"latest", "8x7b", "8x22b"},
     "Mistral AI's Mixtral sparse mixture-of-experts models in 8x7B and 8x22B sizes."},
    {"qwen3.8", "18GB", {"latest", "27b"}, "Alibaba's Qwen3.8 model for chat and reasoning."},
    {"llama2-uncensored",
     "3.8GB",
     {"latest", "7b", "70b"},
     "George Sung and Jarrad Hope's uncensored fine-tune of Meta's Llama 2 for unrestricted chat."},
    {"falcon3",
     "4.6GB",
     {"latest", "1b", "3b", "7b", "10b"},
     "The Technology Innovation Institute's Falcon 3 models up to 10B parameters, for science, maths and code."},
    {"mistral-small3.2",
     "15GB",
     {"latest", "24b"},
     "Mistral AI's 24B Mistral Small 3.2 update, with better instruction following and function calling."},
    {"translategemma",
     "3.3GB",
     {"latest", "4b", "12b", "27b"},
     "Google's TranslateGemma models for translation between many languages."},
    {"llava-llama3",
     "5.5GB",
     {"latest", "8b"},
     "XTuner's LLaVA model fine-tuned from Llama 3 8B Instruct for image understanding."},
    {"qwq", "20GB", {"latest", "32b"}, "Alibaba's QwQ 32B reasoning model from the Qwen series."},
    {"embeddinggemma",
     "622MB",
     {"latest", "300m"},
     "Google's 300M EmbeddingGemma model for on-device multilingual text embeddings."},
    {"gemma3n",
     "7.5GB",
     {"latest", "e2b", "e4b"},
     "Google's Gemma 3n models, built to run efficiently on phones, laptops and tablets."},
    {"smollm",
     "991MB",
     {"latest", "135m", "360m", "1.7b"},
     "Hugging Face's first SmolLM compact models in 135M, 360M and 1.7B sizes."},
    {"dolphin-llama3",
     "4.7GB",
     {"latest", "8b", "70b"},
     "Eric Hartford's Dolphin fine-tune of Meta's Llama 3 for chat, coding and instruction following."},
    {"cogito",
     "4.9GB",
     {"latest", "3b", "8b", "14b", "32b", "70b"},
     "Deep Cogito's hybrid reasoning models, fine-tuned from Llama and Qwen."},
    {"qwen3-coder-next",
     "52GB",
     {"latest"},
     "Alibaba's Qwen3-Coder-Next model for coding agents and local development."},
    {"glm-4.7-flash", "19GB", {"latest"}, "Zhipu AI's GLM-4.7 Flash, a fast model for coding and agent tasks."},
    {"moondream",
     "1.7GB",
     {"latest", "1.8b"},
     "Vikhyat Korrapati's Moondream, a small vision-language model for edge devices."},
}};

// Counts up to the first empty place, or to the end of the array when all places are used:
// {"latest", "7b"} gives 2 and the full row of "qwen" gives 9. The size is tested before the
// element, so the place after the last is never read.
constexpr std::size_t tag_count(const SourceRow& row) {
  std::size_t n = 0;
  while (n < row.tags.size() && !row.tags[n].empty()) ++n;
  return n;
}

// Checks each row by itself and against the rows before it. It runs at compile time in the
// static_assert below, so a row that breaks a rule stops the build instead of giving odd answers
// at run time.
constexpr bool source_is_sound() {
  for (std::size_t i = 0; i < kSource.size(); ++i) {
    const SourceRow& row = kSource[i];
    // catalogue_row copies these three texts without testing them, so an empty one would reach the
    // search row as a value that is present but blank.
    if (row.name.empty() || row.size_text.empty() || row.description.empty()) return false;
    // ollama_pull_name adds ":latest" to a catalogue name, so each row has to list that tag. The
    // rule also means that tag_count is at least 1 and that no span in OLLAMA_LIBRARY_TAGS is
    // empty.
    if (row.tags[0] != "latest") return false;
    // With a gap, as in {"latest", "", "7b"}, tag_count would stop at 1 and "7b" would be hidden,
    // so whatever follows the first empty place must be empty too.
    for (std::size_t k = tag_count(row); k < row.tags.size(); ++k)
      if (!row.tags[k].empty()) return false;
    // A colon would make ollama_pull_name take the name as already tagged and add nothing.
    // Capitals are refused so that names have one spelling for the exact comparisons in the
    // lookups.
    for (char c : row.name)
      if (c == ':' || (c >= 'A' && c <= 'Z')) return false;
    // Lookups stop at the first match, so a second row with the same name would never be reached.
    // Comparing with earlier rows only still covers each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (kSource[j].name == row.name) return false;
  }
  return true;
}
static_assert(source_is_sound(), "catalogue names are unique, lower case and untagged; tags start with latest");

// Kept at namespace scope because library_tags returns a span over it, which has to stay valid
// after the call.
constexpr std::string_view kLatest[] = {"latest"};

}  // namespace

// This array and the two after it are each filled from the constexpr kSource and not from one
// another, so none of them relies on another being initialised first.
const std::array<LibraryEntry, LIBRARY_SIZE> OLLAMA_LIBRARY = [] {
  std::array<LibraryEntry, LIBRARY_SIZE> out{};
  // The values are given by position as name, description and size, whereas SourceRow has the size
  // second; keep this order when either type changes.
  for (std::size_t i = 0; i < LIBRARY_SIZE; ++i)
    out[i] = {kSource[i].name, kSource[i].description, kSource[i].size_text};
  return out;
}();

// Holds the names alone, at the same index as in kSource, so that popular_rank can use the
// position it finds directly as the rank.
const std::array<std::string_view, LIBRARY_SIZE> OLLAMA_POPULAR_ORDER = [] {
  std::array<std::string_view, LIBRARY_SIZE> out{};
  for (std::size_t i = 0; i < LIBRARY_SIZE; ++i) out[i] = kSource[i].name;
  return out;
}();

const std::array<LibraryTags, LIBRARY_SIZE> OLLAMA_LIBRARY_TAGS = [] {
  std::array<LibraryTags, LIBRARY_SIZE> out{};
  // The spans point into kSource itself, which has static storage, not into a copy. tag_count cuts
  // off the unused places: "mistral" gets a span of 2 tags instead of 9, so a reader of the span
  // meets no empty tag.
  for (std::size_t i = 0; i < LIBRARY_SIZE; ++i)
    out[i] = {kSource[i].name, std::span<const std::string_view>(kSource[i].tags.data(), tag_count(kSource[i]))};
  return out;
}();

// Ranks start at 0: "llama3.1" gives 0 and "deepseek-r1" gives 1, so a caller must test whether
// the optional holds a value, not whether the rank is nonzero. The comparison is exact, and a name
// with a tag, such as "llama3.1:8b", has no rank.
std::optional<std::size_t> popular_rank(std::string_view name) noexcept {
  auto it = std::find(OLLAMA_POPULAR_ORDER.begin(), OLLAMA_POPULAR_ORDER.end(), name);
  if (it == OLLAMA_POPULAR_ORDER.end()) return std::nullopt;
  // A miss has already returned above, so the difference lies between 0 and LIBRARY_SIZE - 1 and
  // the cast to an unsigned type loses nothing.
  return static_cast<std::size_t>(it - OLLAMA_POPULAR_ORDER.begin());
}

// The result holds at least one tag and refers to static storage, so a caller may keep it. The
// name must be given without a tag: "llama3:8b" matches no row and gets the fallback, not the tags
// of "llama3".
std::span<const std::string_view> library_tags(std::string_view name) noexcept {
  for (const LibraryTags& row : OLLAMA_LIBRARY_TAGS)
    if (row.name == name) return row.tags;
  // An unknown name is not reported as an error; it gets the one tag that ollama_pull_name would
  // add to it.
  return kLatest;
}

// Applying it twice changes nothing more: "mistral" becomes "mistral:latest", which then comes
// back as it is, and "mistral:7b" keeps its tag. An empty name would give just ":latest", so the
// caller has to pass a real one.
std::string ollama_pull_name(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return std::string(name);
  return std::string(name) + ":latest";
}

// Builds the row from the entry, site_url and fixed values only. The rank is not stored in it, and
// pulls, downloads and likes are not set here. The texts are copied into strings, so the row does
// not depend on site_url staying alive.
SearchResult catalogue_row(const LibraryEntry& entry, std::string_view site_url) {
  SearchResult row;
  // The prefix keeps these ids apart from those of Hub models, which start with "hf:", when rows
  // of both sources are held together.
  row.id = "ollama:" + std::string(entry.name);
  row.name = std::string(entry.name);
  row.source = "ollama";
  row.description = std::string(entry.description);
  row.size_text = std::string(entry.size_text);
  row.tags = {"text-generation"};
  // site_url is expected without a trailing slash, since the path brings its own.
  row.url = std::string(site_url) + "/library/" + std::string(entry.name);
  row.pullable_via = {"ollama"};
  row.pipeline_tag = "text-generation";
  row.formats = {"GGUF"};
  row.official = true;
  // Derived from the same text as size_text, so the two describe the same download: that of the
  // default tag, not of the other sizes a model may have.
  row.size_bytes = adapters::model_meta::parse_size_text_to_bytes(entry.size_text);
  // The tag list passed is empty, so the name is the only evidence for the architecture.
  row.architecture = adapters::model_meta::infer_architecture_from_tags({}, entry.name);
  // source_is_sound allows no colon in a catalogue name, so this value always ends in ":latest".
  row.pull_name = ollama_pull_name(entry.name);
  return row;
}

// Walks the catalogue from first to last, so the rows come out in popularity order without a sort.
// An empty query selects each entry, and a query without a match gives an empty vector.
std::vector<SearchResult> search_ollama_library(std::string_view query, std::string_view site_url) {
  std::vector<SearchResult> rows;
  for (const LibraryEntry& entry : OLLAMA_LIBRARY) {
    // Only the entry's texts are lowered and the query is used as given, so callers should pass it
    // in lower case: "vision" finds "llava" through its description, while "Vision" does not. Tags
    // are not searched: "405b" selects "llama3.1" because its description names that size, and
    // "llama3.3" as well, because its description mentions it for comparison.
    const bool selected =
        query.empty() || contains(lower(entry.name), query) || contains(lower(entry.description), query);
    if (selected) rows.push_back(catalogue_row(entry, site_url));
  }
  return rows;
}

}  // namespace lumivane::registry::ollama

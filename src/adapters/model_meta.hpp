#pragma once
// Normalised model metadata inferred from the loose texts that providers and the model
// registry give: file format, quantisation, parameter size, architecture and byte sizes.
// Every function is pure; finding nothing gives an absent result, never an error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::adapters::model_meta {

// Quantisation tokens in the order they are tested (the first one contained wins).
inline constexpr std::array<std::string_view, 21> QUANT_TOKENS = {
    "Q2_K", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_0", "Q4_1", "Q4_K_S", "Q4_K_M", "Q4_K_L", "Q4_K", "Q5_0",
    "Q5_1", "Q5_K_S", "Q5_K_M", "Q5_K_L", "Q6_K", "Q8_0", "Q8_K",   "BF16",   "F16",    "F32",
};

// Architecture names in the order they are tested (the first one contained wins).
inline constexpr std::array<std::string_view, 16> KNOWN_ARCHITECTURES = {
    "llama",     "qwen", "mistral", "gemma", "phi",    "mixtral", "deepseek", "granite",
    "starcoder", "yi",   "vicuna",  "solar", "falcon", "mpt",     "nemotron", "command",
};

// What an LM Studio model name tells about the model; `family` is never inferred.
struct LmStudioMeta {
  std::optional<std::string> format;
  std::optional<std::string> quantization;
  std::optional<std::string> parameter_size;
  std::optional<std::string> family;

  bool operator==(const LmStudioMeta&) const = default;
};

// Canonical format name: "gguf" -> "GGUF", "pytorch" -> "PyTorch", ...; any other text is
// lower-cased with its first character upper-cased; empty (or blank) text gives "".
std::string normalize_format(std::string_view text);

// The first of QUANT_TOKENS that the upper-cased text contains.
std::optional<std::string> infer_quantization_from_text(std::string_view text);

// The first token of the upper-cased text that reads like a parameter count
// ("7B", "0.5B", "135M", "8X7B").
std::optional<std::string> infer_parameter_size(std::string_view text);

// A size label such as "4.9GB" or "274 MB" in bytes (units are powers of 1024).
// Saturates: a negative size gives 0, an overly large one UINT64_MAX.
std::optional<std::uint64_t> parse_size_text_to_bytes(std::string_view text);

// The first known architecture contained in a tag (tags in order), else in the model id.
std::optional<std::string> infer_architecture_from_tags(const std::vector<std::string>& tags,
                                                        std::string_view model_id);

// Canonical formats named by the library and the tags, sorted by bytes, without repeats.
std::vector<std::string> infer_formats_from_tags_and_library(const std::vector<std::string>& tags,
                                                             std::optional<std::string_view> library);

// Format, quantisation and parameter size from an LM Studio model name.
LmStudioMeta infer_lmstudio_meta(std::string_view name);

}  // namespace lumivane::adapters::model_meta

#include "adapters/model_meta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lumivane::adapters::model_meta {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using OptText = std::optional<std::string>;
constexpr auto NONE = std::nullopt;

TEST(ModelMetaTables, OrderOfTokensAndArchitectures) {
  // Longer quantisation forms come before their prefixes, BF16 before F16.
  EXPECT_EQ(QUANT_TOKENS.front(), "Q2_K");
  EXPECT_EQ(QUANT_TOKENS[7], "Q4_K_M");
  EXPECT_EQ(QUANT_TOKENS[9], "Q4_K");
  EXPECT_EQ(QUANT_TOKENS[18], "BF16");
  EXPECT_EQ(QUANT_TOKENS[19], "F16");
  EXPECT_EQ(QUANT_TOKENS.back(), "F32");
  EXPECT_EQ(KNOWN_ARCHITECTURES[2], "mistral");
  EXPECT_EQ(KNOWN_ARCHITECTURES[4], "phi");
  EXPECT_EQ(KNOWN_ARCHITECTURES[5], "mixtral");
  EXPECT_EQ(KNOWN_ARCHITECTURES.back(), "command");
}

TEST(NormalizeFormat, Table) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\xC2\xA0\t\xE3\x80\x80", ""},  // Unicode blanks only
      {"gguf", "GGUF"},
      {" GGUF ", "GGUF"},
      {"Mlx", "MLX"},
      {"onnx", "ONNX"},
      {"PYTORCH", "PyTorch"},
      {"tensorflow", "TensorFlow"},
      {"SafeTensors", "Safetensors"},
      {"transformers", "Transformers"},
      {"\xC2\xA0mlx\xE3\x80\x80", "MLX"},  // NBSP and ideographic space are trimmed
      // No exact key: first character upper-cased, the rest lower-cased.
      {"gguf model", "Gguf model"},
      {"LLAMA.CPP", "Llama.cpp"},
      {"sentence-transformers", "Sentence-transformers"},
      {" Diffusers ", "Diffusers"},
      {"x", "X"},
      {"1BIT", "1bit"},
      // The first character is a whole UTF-8 character, mapped with full case mapping.
      {"\xC3\x89"
       "COLE",
       "\xC3\x89"
       "cole"},  // ÉCOLE -> École
      {"\xC3\x9F"
       "eta",
       "SSeta"},                    // ß upper-cases to SS
      {"\xC4\xB0X", "I\xCC\x87x"},  // İ lower-cases to i + U+0307, then i -> I
      {"\xFF"
       "ABC",
       "\xFF"
       "abc"},  // an invalid byte is kept as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_format(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(InferQuantizationFromText, Table) {
  const struct {
    std::string input;
    OptText expected;
  } cases[] = {
      {"q4_k_m", "Q4_K_M"},
      {"qwen2.5-7b-instruct-q4_k_m.gguf", "Q4_K_M"},
      {"model-Q8_0-Q4_K_M", "Q4_K_M"},  // table order wins over position in the text
      {"Q4_K_S-Q4_K_M", "Q4_K_S"},
      {"Q2_K_S", "Q2_K"},  // found inside longer tokens
      {"Q4_K_XL", "Q4_K"},
      {"Q6_K_L", "Q6_K"},
      {"q5_1", "Q5_1"},
      {"x-Q8_K", "Q8_K"},
      {"model-bf16", "BF16"},
      {"model-f16", "F16"},
      {"F32-BF16", "BF16"},
      {"weights.f32", "F32"},
      {"FP16", NONE},
      {"Q5_K", NONE},  // no plain Q5_K token
      {"Q3_K", NONE},  // nor a plain Q3_K
      {"IQ4_XS", NONE},
      {"llama3", NONE},
      {"", NONE},
      {"q5_k_\xC5\xBF", "Q5_K_S"},  // ſ (long s) upper-cases to S
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_quantization_from_text(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(InferParameterSize, Table) {
  const struct {
    std::string input;
    OptText expected;
  } cases[] = {
      {"Llama-3.1-8B-Instruct", "8B"},
      {"mixtral-8x7b", "8X7B"},
      {"8x7b", "8X7B"},
      {"SmolLM2-135M", "135M"},
      {"qwen2.5-0.5b", "0.5B"},  // QWEN2.5 ends in a digit
      {"phi-3-mini-4k", NONE},
      {"70b", "70B"},
      {"1.5B", "1.5B"},
      {"B", NONE},
      {"..B", NONE},  // no digit in the body
      {"XB", "XB"},   // a body of X and "." only qualifies
      {"X.M", "X.M"},
      {"7B-Q4", "7B"},
      {"model_13b:latest", "13B"},
      {"org/3b/x", "3B"},
      {"llama 7b 13b", "7B"},  // the first qualifying token
      {"1.5.2B", "1.5.2B"},
      {"A7B", NONE},  // a letter other than X in the body
      {"7BM", NONE},
      {"3B4", NONE},
      {"GPT2-XL", NONE},
      {"", NONE},
      {"caf\xC3\xA9"
       "7b",
       "7B"},  // the bytes of é separate tokens
      {"\xC3\xA9"
       "7b\xC3\xA9",
       "7B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_parameter_size(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(ParseSizeTextToBytes, Table) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string input;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"4.9GB", 5261334937ULL},  // 4.9 * 2^30 truncated
      {"274MB", 287309824ULL},
      {"1.5 gb", 1610612736ULL},
      {" 3 kb ", 3072ULL},
      {"2TB", 2199023255552ULL},
      {"0.5 TB", 549755813888ULL},
      {"\xC2\xA0"
       "4 GB\xE3\x80\x80",
       4294967296ULL},  // Unicode blanks trimmed
      {"-1GB", 0ULL},
      {"-0GB", 0ULL},
      {"0KB", 0ULL},
      {"+2KB", 2048ULL},
      {".5KB", 512ULL},
      {"1.KB", 1024ULL},
      {"1e3KB", 1024000ULL},
      {"2.5E-1KB", 256ULL},
      // Saturation at 2^64 - 1.
      {"17179869183GB", 18446744072635809792ULL},  // 2^64 - 2^30 still fits
      {"17179869184GB", MAX},                      // exactly 2^64
      {"16777216TB", MAX},
      {"1e400GB", MAX},  // beyond double range
      {"1e99999999999999999999GB", MAX},
      {"-1e400GB", 0ULL},
      {"1e-400GB", 0ULL},
      // Not a size.
      {"12", NONE},
      {"", NONE},
      {"B", NONE},
      {"GB", NONE},
      {" GB ", NONE},
      {"5B", NONE},
      {"1.2 GiB", NONE},
      {"1 PB", NONE},
      {"1,5GB", NONE},  // no locale-dependent decimal comma
      {"1 2GB", NONE},
      {".GB", NONE},
      {"1e GB", NONE},
      {"1.5.2GB", NONE},
      {"--1GB", NONE},
      {"0x10KB", NONE},
      {"infGB", 18446744073709551615ull},
      {"nanGB", 0ull},
      {"-Infinity MB", 0ull},
      {"infinit GB", NONE},
      {"1\xE2\x80\x83.5GB", NONE},  // an em space inside the number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_size_text_to_bytes(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(InferArchitectureFromTags, Table) {
  const struct {
    std::vector<std::string> tags;
    std::string model_id;
    OptText expected;
  } cases[] = {
      // No tags: the model id alone.
      {{}, "llama3.1", "llama"},
      {{}, "codellama", "llama"},
      {{}, "nomic-embed-text", NONE},
      {{}, "Qwen/Qwen2.5-7B", "qwen"},
      {{}, "dolphin-mistral", "mistral"},  // mistral precedes phi in the table
      {{}, "dolphin", "phi"},              // short names match inside words
      {{}, "prompt", "mpt"},
      {{}, "mixtral-8x7b", "mixtral"},  // mixtral does not contain mistral
      {{}, "", NONE},
      // A tag hit wins over the model id.
      {{"gemma"}, "llama-x", "gemma"},
      {{"LLaMA"}, "x", "llama"},
      {{"text-generation", "FALCON"}, "llama-x", "falcon"},
      {{"falcon", "llama"}, "x", "falcon"},  // tags in list order
      {{"qwen-llama"}, "x", "llama"},        // table order within one tag
      {{"text-generation", "gguf"}, "TheBloke/Yi-34B", "yi"},
      {{"text-generation"}, "org/unknown", NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_architecture_from_tags(c.tags, c.model_id), c.expected) << "model id: '" << c.model_id << "'";
  }
}

TEST(InferFormatsFromTagsAndLibrary, Table) {
  using Formats = std::vector<std::string>;
  const struct {
    std::vector<std::string> tags;
    std::optional<std::string> library;
    Formats expected;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{"transformers", "safetensors", "text-generation"}, "transformers", {"Safetensors", "Transformers"}},
      {{"mlx", "safetensors"}, "mlx", {"MLX", "Safetensors"}},
      {{"gguf"}, "GGUF", {"GGUF"}},  // listed once
      {{"GGUF", "gguf-my-repo"}, std::nullopt, {"GGUF"}},
      {{}, "", {}},
      {{}, "   ", {}},  // blanks add nothing
      {{}, "diffusers", {"Diffusers"}},
      // One tag can name several formats; byte order puts TensorFlow before Transformers.
      {{"onnx-pytorch-tensorflow-transformers"}, std::nullopt, {"ONNX", "PyTorch", "TensorFlow", "Transformers"}},
      {{"Sentence-Transformers"}, std::nullopt, {"Transformers"}},
      {{"text-generation", "conversational"}, std::nullopt, {}},
      // Byte order, not code point order or a locale collation: é sorts after ASCII.
      {{"gguf"}, "\xC3\xA9xotic", {"GGUF", "\xC3\x89xotic"}},
      {{"mlx"}, "adapter", {"Adapter", "MLX"}},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> library =
        c.library ? std::optional<std::string_view>(*c.library) : std::nullopt;
    EXPECT_EQ(infer_formats_from_tags_and_library(c.tags, library), c.expected)
        << "library: '" << c.library.value_or("<none>") << "'";
  }
}

TEST(InferFormatsFromTagsAndLibrary, AcceptsOptionalStringLibrary) {
  const std::optional<std::string> library = "safetensors";
  EXPECT_THAT(infer_formats_from_tags_and_library({"gguf"}, library), ElementsAre("GGUF", "Safetensors"));
  EXPECT_THAT(infer_formats_from_tags_and_library({}, std::nullopt), IsEmpty());
}

TEST(InferLmStudioMeta, Table) {
  const struct {
    std::string name;
    LmStudioMeta expected;
  } cases[] = {
      {"lmstudio-community/Qwen2.5-7B-Instruct-GGUF/qwen2.5-7b-instruct-q4_k_m.gguf", {"GGUF", "Q4_K_M", "7B", NONE}},
      {"mlx-community/model-gguf", {"GGUF", NONE, NONE, NONE}},  // gguf before mlx
      {"mlx-community/Llama-3.2-3B-Instruct-4bit", {"MLX", NONE, "3B", NONE}},
      {"org/model.SAFETENSORS", {"Safetensors", NONE, NONE, NONE}},
      {"phi-3-onnx-f16", {"ONNX", "F16", NONE, NONE}},
      {"pytorch_model-8x7b", {"PyTorch", NONE, "8X7B", NONE}},
      {"tensorflow-transformers-13b", {NONE, NONE, "13B", NONE}},  // not detected here
      {"qwen2.5-0.5b-instruct", {NONE, NONE, "0.5B", NONE}},
      {"", {NONE, NONE, NONE, NONE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_lmstudio_meta(c.name), c.expected) << "name: '" << c.name << "'";
  }
}

}  // namespace
}  // namespace lumivane::adapters::model_meta

/*
 * Reads facts about a model out of loose text by case-mapping a copy of the input and comparing it
 * with fixed tables. Formats, quantisation and architecture are found as substrings, so a hit
 * inside a longer word counts; the parameter size is found token by token, and a byte size by its
 * unit suffix. Where one answer is wanted, table order decides between several hits, not their
 * position in the text. The functions keep no state between calls, and infer_lmstudio_meta builds
 * its result from the same searches.
 */
#include "adapters/model_meta.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "adapters/decimal.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::model_meta {
namespace {

// One row of a format table. `key` is compared with text that is already lower-cased, so an
// upper-case letter in it would never match.
struct FormatName {
  std::string_view key;        // lower case, as found in tags and library names
  std::string_view canonical;  // as shown
};

// Row order has no effect: normalize_format compares whole keys, and
// infer_formats_from_tags_and_library gathers every hit in a sorted set.
constexpr std::array<FormatName, 7> FORMAT_NAMES = {{
    {"gguf", "GGUF"},
    {"mlx", "MLX"},
    {"onnx", "ONNX"},
    {"pytorch", "PyTorch"},
    {"tensorflow", "TensorFlow"},
    {"safetensors", "Safetensors"},
    {"transformers", "Transformers"},
}};

// The formats an LM Studio model name can reveal, in the order they are tested.
constexpr std::array<FormatName, 5> LMSTUDIO_FORMATS = {{
    {"gguf", "GGUF"},
    {"mlx", "MLX"},
    {"safetensors", "Safetensors"},
    {"onnx", "ONNX"},
    {"pytorch", "PyTorch"},
}};

// `suffix` must be two upper-case bytes, because it is compared with the last two bytes of
// upper-cased text.
struct SizeUnit {
  std::string_view suffix;
  double multiplier;
};

// No two suffixes are equal, so order does not matter. A bare "B" has no row: "512B" ends in "2B"
// and gives no size.
constexpr std::array<SizeUnit, 4> SIZE_UNITS = {{
    {"GB", 1073741824.0},
    {"MB", 1048576.0},
    {"KB", 1024.0},
    {"TB", 1099511627776.0},
}};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Byte length of the UTF-8 sequence that starts `s`; 1 for a byte that starts no valid
// sequence (such bytes are passed through the case mapping unchanged, one at a time).
std::size_t first_char_length(std::string_view s) {
  // `s` must not be empty; normalize_format returns before the call when it is.
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // these leave `len` at 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
  // below within bounds.
  if (len == 1 || s.size() < len) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  const auto second = static_cast<unsigned char>(s[1]);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 1;  // overlong, surrogate or beyond U+10FFFF
  }
  return len;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Expects an upper-cased token: digits, "X" and "." followed by "B" or "M". The body needs a digit
// or an "X", so ".B" fails, while "0.5B" and "8X7B" pass.
bool is_parameter_size_token(std::string_view token) {
  if (token.size() < 2) return false;
  const char suffix = token.back();
  if (suffix != 'B' && suffix != 'M') return false;
  const std::string_view body = token.substr(0, token.size() - 1);
  bool has_x = false;
  bool has_digit = false;
  for (char c : body) {
    if (c == 'X') {
      has_x = true;
    } else if (is_ascii_digit(c)) {
      has_digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  return has_x || has_digit;
}

std::uint64_t saturate_to_u64(double product) {
  // NaN compares false with everything, so without its own test it would pass both range checks
  // and reach the cast, which is undefined for it.
  if (std::isnan(product) || product <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);  // truncates toward zero
}

// The earliest table entry wins wherever it stands in the text: "mixtral-llama" gives "llama".
std::optional<std::string> first_architecture_in(std::string_view text) {
  const std::string lowered = support::to_lower_unicode(text);
  for (std::string_view name : KNOWN_ARCHITECTURES) {
    if (contains(lowered, name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

// " GgUf " becomes "gguf" and matches a key, giving "GGUF"; "AWQ" matches none and gives "Awq".
std::string normalize_format(std::string_view text) {
  const std::string lowered = support::to_lower_unicode(support::trim_unicode_whitespace(text));
  if (lowered.empty()) return {};
  for (const auto& format : FORMAT_NAMES) {
    if (lowered == format.key) return std::string(format.canonical);
  }
  // The whole first character is upper-cased, not just its first byte, since a split multi-byte
  // sequence could not be mapped.
  const std::size_t first_len = first_char_length(lowered);
  std::string result = support::to_upper_unicode(std::string_view(lowered).substr(0, first_len));
  result.append(lowered, first_len, std::string::npos);
  return result;
}

// Longer tokens must stand before those they contain: "Q4_K_M" also contains "Q4_K", and "BF16"
// contains "F16", so the reverse order would report the shorter one.
std::optional<std::string> infer_quantization_from_text(std::string_view text) {
  const std::string upper = support::to_upper_unicode(text);
  for (std::string_view token : QUANT_TOKENS) {
    if (contains(upper, token)) return std::string(token);
  }
  return std::nullopt;
}

// "llama-3.1-8b" splits into "LLAMA", "3.1" and "8B"; the first two lack the "B" or "M" ending, so
// the result is "8B".
std::optional<std::string> infer_parameter_size(std::string_view text) {
  const std::string upper = support::to_upper_unicode(text);
  std::size_t i = 0;
  while (i < upper.size()) {
    // Every byte that is not an ASCII letter, digit or "." separates tokens; the bytes
    // of non-ASCII characters are all >= 0x80 and so separate too.
    if (!is_ascii_alnum(upper[i]) && upper[i] != '.') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < upper.size() && (is_ascii_alnum(upper[i]) || upper[i] == '.')) ++i;
    const std::string_view token = std::string_view(upper).substr(start, i - start);
    if (is_parameter_size_token(token)) return std::string(token);
  }
  return std::nullopt;
}

// "274 MB" splits into "274" and "MB" and gives 274 * 1048576 = 287309824.
std::optional<std::uint64_t> parse_size_text_to_bytes(std::string_view text) {
  const std::string upper = support::to_upper_unicode(support::trim_unicode_whitespace(text));
  // Keeps size() - 2 below from wrapping round, as the type is unsigned.
  if (upper.size() < 2) return std::nullopt;
  const std::string_view suffix = std::string_view(upper).substr(upper.size() - 2);
  for (const auto& unit : SIZE_UNITS) {
    if (suffix != unit.suffix) continue;
    // The second trim drops the space that may stand between number and unit.
    const std::string number = support::trim_unicode_whitespace(std::string_view(upper).substr(0, upper.size() - 2));
    const std::optional<double> value = parse_decimal(number);
    if (!value) return std::nullopt;
    return saturate_to_u64(*value * unit.multiplier);
  }
  return std::nullopt;
}

// Tag order comes before table order: a hit in the first tag wins over an earlier table entry in
// the second.
std::optional<std::string> infer_architecture_from_tags(const std::vector<std::string>& tags,
                                                        std::string_view model_id) {
  for (const std::string& tag : tags) {
    if (auto name = first_architecture_in(tag)) return name;
  }
  return first_architecture_in(model_id);
}

std::vector<std::string> infer_formats_from_tags_and_library(const std::vector<std::string>& tags,
                                                             std::optional<std::string_view> library) {
  // std::string orders by unsigned bytes (char_traits<char>::compare), as required.
  std::set<std::string> formats;
  if (library && !library->empty()) {
    // An unknown library is kept in its normalised form, whereas tags add only formats from the
    // table.
    std::string normalized = normalize_format(*library);
    if (!normalized.empty()) formats.insert(std::move(normalized));
  }
  for (const std::string& tag : tags) {
    const std::string lowered = support::to_lower_unicode(tag);
    for (const auto& format : FORMAT_NAMES) {
      if (contains(lowered, format.key)) formats.emplace(format.canonical);
    }
  }
  return {formats.begin(), formats.end()};
}

// For "qwen2.5-7b-instruct-q4_k_m.gguf" this gives "GGUF", "Q4_K_M" and "7B"; "QWEN2.5" is passed
// over because it ends in a digit.
LmStudioMeta infer_lmstudio_meta(std::string_view name) {
  LmStudioMeta meta;
  const std::string lowered = support::to_lower_unicode(name);
  for (const auto& format : LMSTUDIO_FORMATS) {
    if (contains(lowered, format.key)) {
      meta.format = std::string(format.canonical);
      // Only one format is kept, so a name with both "gguf" and "mlx" counts as GGUF.
      break;
    }
  }
  meta.quantization = infer_quantization_from_text(name);
  meta.parameter_size = infer_parameter_size(name);
  return meta;
}

}  // namespace lumivane::adapters::model_meta

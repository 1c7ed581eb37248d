#pragma once
// The one reading of decimal numbers in provider texts (Ollama's parameter lines, LM Studio's GPU
// offload text, size labels such as "4.9GB").
#include <optional>
#include <string_view>

namespace lumivane::adapters {

// A decimal floating-point text: an optional sign, digits with an optional fraction (at least one
// digit in all: "1." and ".5" are fine) and an optional exponent ("e" or "E", an optional sign,
// digits); or, after the optional sign, "inf", "infinity" or "nan" in any letter case. Nothing
// else: no blanks, no hexadecimal, no "nan(...)". Independent of the locale and correctly rounded.
// A magnitude beyond the range of a double reads as infinity, one below it as zero.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace lumivane::adapters

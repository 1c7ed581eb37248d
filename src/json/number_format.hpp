#pragma once
// Number texts: the shortest decimal that reads back as the same value, laid out the way
// our JSON output and our error messages need it.
#include <string>

namespace lumivane::json {

// JSON output of a 64-bit float: shortest round-trip digits, plain notation for moderate
// magnitudes (always with a fractional part: 1600.0, 0.7), exponent notation otherwise
// (1e16, 1.5e-7). Non-finite values are written as null.
void append_f64(std::string& out, double v);
// The same for a 32-bit float, using the shortest digits of the 32-bit value (0.7f -> 0.7).
void append_f32(std::string& out, float v);

// Human form of a float in messages: plain decimal without exponent, always with a decimal
// point (1.0, 8787.5, 100000000000000000000.0).
std::string display_float(double v);

}  // namespace lumivane::json

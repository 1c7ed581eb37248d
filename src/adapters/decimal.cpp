/*
 * Turns decimal text into a double in two passes: a hand-written scan decides whether the text is
 * well formed and records its digits and exponent, then std::from_chars computes the value. The
 * recorded parts are needed again when from_chars reports a result out of range, since that error
 * alone does not tell too large from too small.
 */
#include "adapters/decimal.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "support/text.hpp"

namespace lumivane::adapters {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // std::from_chars does not accept a leading "+", so the sign is split off here and put back on
  // the result at the end.
  const std::string_view unsigned_part = s.substr(i);
  if (support::iequals_ascii(unsigned_part, "inf") || support::iequals_ascii(unsigned_part, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (support::iequals_ascii(unsigned_part, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::string_view int_digits = s.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = s.substr(frac_start, i - frac_start);
  }
  // "1." and ".5" pass, while "", "-", "." and "e5" stop here.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;

  // The exponent, kept as a clamped integer to tell overflow from underflow below.
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the clamp are still consumed, so a very long exponent is checked to its end
      // without overflowing the integer.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // The text is well formed now; std::from_chars converts the unsigned part, the sign comes after.
  double value = 0.0;
  const char* last = unsigned_part.data() + unsigned_part.size();
  const auto [ptr, ec] = std::from_chars(unsigned_part.data(), last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading non-zero digit decides between the two ends.
    const std::string digits = std::string(int_digits) + std::string(frac_digits);
    const std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) {
      value = 0.0;
    } else {
      // "1e400" gives 1 - 1 - 0 + 400 = 400, hence infinity; "0.001e-400" has its first non-zero
      // digit at index 3 and gives 1 - 1 - 3 - 400 = -403, hence zero.
      const long long lead_exponent =
          static_cast<long long>(int_digits.size()) - 1 - static_cast<long long>(lead) + exponent;
      value = lead_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace lumivane::adapters

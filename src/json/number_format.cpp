#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace lumivane::json {
namespace {

// Shortest round-trip digits of a finite, non-negative value and the decimal exponent
// `point`: value = 0.DIGITS * 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

template <class F>
Decimal shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Drop trailing zeros of the mantissa (to_chars gives none, but zero is "0").
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

// Layout of the shortest digits for JSON output: `max_plain` is the largest exponent
// written without exponent notation, `min_point` the smallest decimal point position
// still written as 0.000ddd.
void layout(std::string& out, bool negative, const Decimal& d, int max_plain, int min_point) {
  if (negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - n;
  if (0 <= k && kk <= max_plain) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (min_point < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  layout(out, std::signbit(v), shortest(std::fabs(v)), 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  layout(out, std::signbit(v), shortest(std::fabs(v)), 13, -6);
}

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  Decimal d = shortest(std::fabs(v));
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace lumivane::json

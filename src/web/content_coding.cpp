#include "web/content_coding.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "support/text.hpp"

namespace lumivane::web {

namespace {

// A qvalue: "0" or "1" optionally followed by "." and up to three digits (at most 1); nullopt
// when it is not one. Returned in thousandths.
std::optional<int> read_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  int thousandths = 0;
  if (v.size() > 1) {
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The weight of one entry ("gzip;q=0.5"), with its coding name in `name`; nullopt when the
// entry cannot be read.
std::optional<int> read_entry(std::string_view entry, std::string_view& name) {
  const auto semi = entry.find(';');
  name = support::trim_ows(entry.substr(0, semi));
  int weight = 1000;
  if (semi == std::string_view::npos) return weight;
  std::string_view params = entry.substr(semi + 1);
  for (;;) {
    const auto next = params.find(';');
    std::string_view param = support::trim_ows(params.substr(0, next));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos &&
        support::iequals_ascii(support::trim_ows(param.substr(0, eq)), "q")) {
      std::optional<int> q = read_qvalue(support::trim_ows(param.substr(eq + 1)));
      if (!q) return std::nullopt;
      weight = *q;
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return weight;
}

}  // namespace

bool accepts_gzip(const Request& req) {
  std::optional<int> gzip_weight;
  std::optional<int> any_weight;
  for (std::string_view value : req.headers.get_all("accept-encoding")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      std::string_view name;
      if (std::optional<int> weight = read_entry(entry, name)) {
        if (support::iequals_ascii(name, "gzip") || support::iequals_ascii(name, "x-gzip")) {
          // Of two entries for the same coding the lower weight holds.
          gzip_weight = gzip_weight ? std::min(*gzip_weight, *weight) : *weight;
        } else if (name == "*") {
          any_weight = any_weight ? std::min(*any_weight, *weight) : *weight;
        }
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (gzip_weight) return *gzip_weight > 0;
  return any_weight && *any_weight > 0;
}

}  // namespace lumivane::web

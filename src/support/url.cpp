/*
 * Cuts address text at its delimiters and derives ports and comparable origins from the pieces.
 * split_url returns views into the caller's text, which must outlive them; origin_of builds on
 * that split, but copies scheme and host into strings of its own. without_userinfo and url_path
 * search the text themselves, so they also give a result for text that split_url refuses.
 */
#include "support/url.hpp"

#include "support/text.hpp"

namespace lumivane::support {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Where the authority that starts at `from` ends.
std::size_t authority_end(std::string_view url, std::size_t from) {
  const std::size_t end = url.find_first_of("/?#", from);
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, sep);
  const std::size_t start = sep + 3;
  const std::size_t end = authority_end(url, start);
  std::string_view authority = url.substr(start, end - start);
  parts.rest = url.substr(end);
  parts.path = parts.rest.substr(0, parts.rest.find_first_of("?#"));
  // The user information comes off before the search for a port, because it may hold a ":" itself:
  // "u:p@h:80" leaves "h:80".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  // Colons inside the brackets belong to the address. For "[::1]:8080" close is 4 and colon is 5,
  // giving host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  // Without a colon, npos makes substr take the whole authority and the port stays unset; "h:"
  // instead gives a port that is present but empty.
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  return parts;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (iequals_ascii(scheme, "http")) return 80;
  if (iequals_ascii(scheme, "https")) return 443;
  return std::nullopt;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  // Five digits are at most 99999, so value cannot overflow before the range check. Leading zeros
  // count toward the five.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Origin> origin_of(const UrlParts& parts) {
  if (parts.host.empty()) return std::nullopt;
  Origin o;
  o.scheme = to_lower_ascii(parts.scheme);
  o.host = to_lower_ascii(parts.host);
  if (parts.port && !parts.port->empty()) {
    o.port = port_number(*parts.port);
    if (!o.port) return std::nullopt;
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

std::optional<Origin> origin_of(std::string_view url) {
  const std::optional<UrlParts> parts = split_url(url);
  if (!parts) return std::nullopt;
  return origin_of(*parts);
}

std::string without_userinfo(std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t end = authority_end(url, start);
  // The search stays within the authority, so an "@" in the path or query is left alone. The
  // position found is relative to start.
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string_view url_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::size_t path = url.find('/', sep + 3);
    return path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  return url;
}

}  // namespace lumivane::support

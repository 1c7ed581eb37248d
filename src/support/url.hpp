#pragma once
// Addresses as the code base reads them: "scheme://authority" followed by a path, a query and
// a fragment. These are plain splits of the text, not a full URL parser: nothing is decoded or
// normalized beyond what each function says, and callers that need a stricter shape (an origin
// header, a host name of certain characters) check it on top.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::support {

// The pieces of an absolute address, as views into its text.
struct UrlParts {
  std::string_view scheme;                   // before "://": a letter, then letters, digits, "+", "-", "."
  std::optional<std::string_view> userinfo;  // before the authority's last "@"
  std::string_view host;                     // as written; an IPv6 literal keeps its brackets
  std::optional<std::string_view> port;      // after the host's ":", as written (it may be empty)
  std::string_view path;                     // from the authority's end up to "?", "#" or the end
  std::string_view rest;                     // everything after the authority: path, query, fragment
};

// Splits `url` at its first "://"; the authority runs to the first "/", "?" or "#". An
// unbracketed host ends at its first ":", a bracketed one at "]", which must be the end or be
// followed by ":". None when there is no "://", the scheme is not of the shape above, or the
// brackets are not closed or are followed by anything else. The host may be empty.
std::optional<UrlParts> split_url(std::string_view url);

// The port a scheme implies when none is written: 80 for http, 443 for https (any case); none
// for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A written port: 1 to 5 ASCII digits of a value up to 65535; none for anything else.
std::optional<std::uint16_t> port_number(std::string_view digits);

// Scheme, host and port: what two addresses must share to belong to the same origin.
struct Origin {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // as written, else the scheme's default; none without either
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute address; the user information is left out. An empty written port
// ("http://h:/") counts as none. None when the address does not split, the host is empty or
// the port is not a port number.
std::optional<Origin> origin_of(const UrlParts& parts);
std::optional<Origin> origin_of(std::string_view url);

// `url` without the user information of its authority ("http://u:p@h/x" gives "http://h/x"):
// everything up to the authority's last "@" goes. Text without "://" is taken as an authority
// from its start. Everything else is kept as written.
std::string without_userinfo(std::string_view url);

// The path of an address: after the authority of an absolute one ("" when there is none), the
// whole text of a relative one; up to "?" or "#" in both.
std::string_view url_path(std::string_view url);

}  // namespace lumivane::support

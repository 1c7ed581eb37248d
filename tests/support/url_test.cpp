// Addresses: the origin of each (scheme, host and port, with the default ports and bracketed
// IPv6 hosts), the address without its user information, and its path, from one table.
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumivane::support {
namespace {

// "scheme host port" (port "-" when there is none), or "none".
std::string origin_text(std::string_view url) {
  const std::optional<Origin> o = origin_of(url);
  if (!o) return "none";
  return o->scheme + " " + o->host + " " + (o->port ? std::to_string(*o->port) : "-");
}

TEST(Url, OriginUserinfoAndPathTable) {
  const struct {
    const char* url;
    const char* origin;
    const char* without_userinfo;
    const char* path;
  } cases[] = {
      // default ports, case, explicit ports
      {"http://h", "http h 80", "http://h", ""},
      {"HTTPS://Example.COM/A?b#c", "https example.com 443", "HTTPS://Example.COM/A?b#c", "/A"},
      {"http://h:8080/x", "http h 8080", "http://h:8080/x", "/x"},
      {"https://h:80", "https h 80", "https://h:80", ""},
      {"http://h:/x", "http h 80", "http://h:/x", "/x"},
      {"http://h:0", "http h 0", "http://h:0", ""},
      {"http://h:65535", "http h 65535", "http://h:65535", ""},
      {"ws://h", "ws h -", "ws://h", ""},
      {"lumivane://localhost/index.html", "lumivane localhost -", "lumivane://localhost/index.html", "/index.html"},
      // bad ports and hosts
      {"http://h:65536", "none", "http://h:65536", ""},
      {"http://h:000080", "none", "http://h:000080", ""},
      {"http://h:8a", "none", "http://h:8a", ""},
      {"http://h:1:2", "none", "http://h:1:2", ""},
      {"http://:80/x", "none", "http://:80/x", "/x"},
      {"http:///x", "none", "http:///x", "/x"},
      // user information: left out of the origin, removed up to the authority's last "@"
      {"http://user:secret@host:8080", "http host 8080", "http://host:8080", ""},
      {"https://user@host/v1?a=b@c", "https host 443", "https://host/v1?a=b@c", "/v1"},
      {"http://a@b@host/path", "http host 80", "http://host/path", "/path"},
      {"http://host/p@th", "http host 80", "http://host/p@th", "/p@th"},
      {"http://u:p@127.0.0.1:8/x@y", "http 127.0.0.1 8", "http://127.0.0.1:8/x@y", "/x@y"},
      {"http://u@[::1]:9/", "http [::1] 9", "http://[::1]:9/", "/"},
      // bracketed IPv6 hosts
      {"http://[::1]", "http [::1] 80", "http://[::1]", ""},
      {"https://[FE80::A]:8443/p", "https [fe80::a] 8443", "https://[FE80::A]:8443/p", "/p"},
      {"http://[::1]:/", "http [::1] 80", "http://[::1]:/", "/"},
      {"http://[::1", "none", "http://[::1", ""},
      {"http://[::1]x", "none", "http://[::1]x", ""},
      {"http://[::1]x:80", "none", "http://[::1]x:80", ""},
      // not an absolute address: no "://", or no scheme before it
      {"/api/chat?x=1", "none", "/api/chat?x=1", "/api/chat"},
      {"user@host/p", "none", "host/p", "user@host/p"},
      {"://h/x", "none", "://h/x", "/x"},
      {"1http://h", "none", "1http://h", ""},
      {"about:blank#x://y", "none", "about:blank#x://y", "about:blank"},
      {"http://h/a?q=/b://c", "http h 80", "http://h/a?q=/b://c", "/a"},
      {"", "none", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_text(c.url), c.origin) << c.url;
    EXPECT_EQ(without_userinfo(c.url), c.without_userinfo) << c.url;
    EXPECT_EQ(url_path(c.url), c.path) << c.url;
  }
}

TEST(Url, SplitKeepsThePiecesAsWritten) {
  const std::optional<UrlParts> p = split_url("HTTP://u:p@[::1]:08/a/b?q=1#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "HTTP");
  EXPECT_EQ(p->userinfo, "u:p");
  EXPECT_EQ(p->host, "[::1]");
  EXPECT_EQ(p->port, "08");
  EXPECT_EQ(p->path, "/a/b");
  EXPECT_EQ(p->rest, "/a/b?q=1#f");

  const std::optional<UrlParts> bare = split_url("http://h");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->userinfo);
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->rest, "");
  const std::optional<UrlParts> empty_port = split_url("http://h:?x");
  ASSERT_TRUE(empty_port);
  EXPECT_EQ(empty_port->port, "");
  EXPECT_EQ(empty_port->rest, "?x");
}

}  // namespace
}  // namespace lumivane::support

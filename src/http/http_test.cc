#include "http/http.h"

#include <gtest/gtest.h>

namespace kestrov::http {
namespace {

TEST(HeaderTest, CaseInsensitiveAndCanonicalNames) {
  Header h;
  h.Add("x-auth-token", "a");
  h.Add("Set-Cookie", "1");
  h.Add("set-cookie", "2");
  EXPECT_EQ(h.Get("X-Auth-Token"), "a");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"1", "2"}));
  h.Set("Set-Cookie", "3");
  EXPECT_EQ(h.Values("set-cookie"), std::vector<std::string>{"3"});
  EXPECT_FALSE(h.Has("Location"));
  EXPECT_EQ(CanonicalHeaderKey("x-csrftoken"), "X-Csrftoken");
  EXPECT_EQ(CanonicalHeaderKey("X-AUTH-TOKEN"), "X-Auth-Token");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(599), "");
}

TEST(ParseURLTest, Table) {
  struct Case {
    std::string in, scheme, host, hostname, port, path, query;
    bool ok;
  } cases[] = {
      {"https://10.0.0.5/redfish/v1?x=1#f", "https", "10.0.0.5", "10.0.0.5", "", "/redfish/v1", "x=1", true},
      {"HTTP://bmc:8443", "http", "bmc:8443", "bmc", "8443", "", "", true},
      {"https://[fe80::1]:443/a", "https", "[fe80::1]:443", "fe80::1", "443", "/a", "", true},
      {"https://u:p@h/x", "https", "h", "h", "", "/x", "", true},
      {"https://h:abc/", "", "", "", "", "", "", false},
      {"https://[::1]x/", "", "", "", "", "", "", false},
      {"no-scheme", "", "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

}  // namespace
}  // namespace kestrov::http

/*
 * Table-driven checks of how address text splits into host and port and of which texts count as
 * loopback; a mismatch prints the input that caused it.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

TEST(NetAddrTest, SplitHostPort) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // An empty host or port still counts as a split. Missing ports, wrong brackets and an
  // unbracketed IPv6 address, whose own colons hide where the port starts, give nullopt.
  const std::pair<std::string, P> cases[] = {
      {"127.0.0.1:80", P({"127.0.0.1", "80"})},
      {"localhost:0", P({"localhost", "0"})},
      {"[::1]:53117", P({"::1", "53117"})},
      {":8080", P({"", "8080"})},
      {"[::1]:", P({"::1", ""})},
      {"127.0.0.1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:80", std::nullopt},
      {"a]:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitHostPort(in), want) << in;
}

TEST(NetAddrTest, IsLoopbackIP) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "localhost", "", "127.1",
                         "::ffff:10.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

}  // namespace
}  // namespace kestrov::base

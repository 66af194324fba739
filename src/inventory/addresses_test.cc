#include "inventory/addresses.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrov::inventory {
namespace {

TEST(NormalizeAddressTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty with err set means failure
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"10.0.0.1", "10.0.0.1", ""},
      {"  10.0.0.1\t", "10.0.0.1", ""},
      {"HTTPS://BMC-01:8443/redfish/v1", "BMC-01:8443", ""},
      {"http://10.0.0.5/", "http://10.0.0.5", ""},
      {"Http://bmc.example?x#y", "http://bmc.example", ""},
      {"ftp://10.0.0.1", "", "\"ftp://10.0.0.1\" 的协议不对，只支持 https"},
      {"x://y", "", "\"x://y\" 的协议不对，只支持 https"},
      {"10.0.0.256", "", "\"10.0.0.256\" 不是有效的 IP 地址或主机名"},
      {"bmc_01", "bmc_01", ""},
      {"12345", "", "\"12345\" 不是有效的 IP 地址或主机名"},
      {"1.2.3", "", "\"1.2.3\" 不是有效的 IP 地址或主机名"},
      {"admin@10.0.0.1", "", "\"admin@10.0.0.1\" 不是有效的 IP 地址或主机名"},
      {"10.0.0.1:0", "", "\"10.0.0.1:0\" 的端口无效"},
      {"10.0.0.1:65536", "", "\"10.0.0.1:65536\" 的端口无效"},
      {"10.0.0.1:65535", "10.0.0.1:65535", ""},
      {"host:abc", "", "\"host:abc\" 不是有效的 IP 地址或主机名"},
      {"[fe80::1]:443", "[fe80::1]:443", ""},
      {"https://[2001:db8::1]/x", "[2001:db8::1]", ""},
      {"[bmc]:443", "", "\"[bmc]:443\" 不是有效的 IP 地址或主机名"},
      {"fe80::1", "fe80::1", ""},
      {"bmc.", "", "\"bmc.\" 不是有效的 IP 地址或主机名"},
      {"a b", "", "\"a b\" 里有空格或反斜杠"},
      {"a\\b", "", "\"a\\\\b\" 里有空格或反斜杠"},
      {"https://", "", "\"\" 不是有效的 IP 地址或主机名"},
      {"机房.local", "", "\"机房.local\" 不是有效的 IP 地址或主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(NormalizeAddressTest, HostLengthLimit) {
  std::string label(63, 'a');
  std::string host = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253 bytes
  ASSERT_EQ(host.size(), 253u);
  EXPECT_EQ(*NormalizeAddress(host + ":443"), host + ":443");
  std::string longer = label + "." + label + "." + label + "." + std::string(62, 'b');
  ASSERT_EQ(longer.size(), 254u);
  auto r = NormalizeAddress(longer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "\"" + longer + "\" 太长");
}

TEST(ValidHostnameTest, Table) {
  EXPECT_TRUE(validHostname("bmc_01"));
  EXPECT_TRUE(validHostname("a.b-c.d9"));
  EXPECT_TRUE(validHostname("1a"));
  EXPECT_FALSE(validHostname("12345"));
  EXPECT_FALSE(validHostname("10.0.0.1"));
  EXPECT_FALSE(validHostname("bmc."));
  EXPECT_FALSE(validHostname(".bmc"));
  EXPECT_FALSE(validHostname(""));
  EXPECT_FALSE(validHostname(std::string(64, 'a')));
  EXPECT_TRUE(validHostname(std::string(63, 'a')));
  EXPECT_FALSE(validHostname("a*b"));
}

TEST(ExpandAddressesTest, SeparatorsAndRepeats) {
  auto r = ExpandAddresses("10.0.0.1，10.0.0.2、10.0.0.1;10.0.0.3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(*ExpandAddresses(" a\tb\r\nc,d；e "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(ExpandAddresses(" ,; ").error().Text(), "没有填写地址");
}

TEST(ExpandAddressesTest, NetworksAndRanges) {
  struct Case {
    std::string in;
    size_t count;
    std::string first, last, err;
  } cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254", ""},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254", ""},
      {"10.0.0.0/22", 1022, "10.0.0.1", "10.0.3.254", ""},
      {"10.0.0.4/30", 2, "10.0.0.5", "10.0.0.6", ""},
      {"10.0.0.4/31", 2, "10.0.0.4", "10.0.0.5", ""},
      {"10.0.0.4/32", 1, "10.0.0.4", "10.0.0.4", ""},
      {"10.0.0.0/21", 0, "", "", "网段 10.0.0.0/21 太大，一次最多添加 1024 个地址"},
      {"10.0.0.0/33", 0, "", "", "\"10.0.0.0/33\" 不是有效的 IPv4 网段"},
      {"10.0.0.01/24", 0, "", "", "\"10.0.0.01/24\" 不是有效的 IPv4 网段"},
      {"fe80::/120", 0, "", "", "\"fe80::/120\" 不是有效的 IPv4 网段"},
      {"10.0.0.10-50", 41, "10.0.0.10", "10.0.0.50", ""},
      {"10.0.0.250-10.0.1.5", 12, "10.0.0.250", "10.0.1.5", ""},
      {"10.0.0.50-10", 0, "", "",
       "\"10.0.0.50-10\" 不是有效的地址范围，应写成 10.0.0.10-50 或 10.0.0.10-10.0.0.50"},
      {"10.0.0.1-x", 0, "", "",
       "\"10.0.0.1-x\" 不是有效的地址范围，应写成 10.0.0.10-50 或 10.0.0.10-10.0.0.50"},
      {"10.0.0.0-10.0.3.255", 1024, "10.0.0.0", "10.0.3.255", ""},
      {"10.0.0.0-10.0.4.0", 0, "", "", "范围 10.0.0.0-10.0.4.0 太大，一次最多添加 1024 个地址"},
      {"bmc-01.lab", 1, "bmc-01.lab", "bmc-01.lab", ""},
      {"https://bmc-01/redfish", 1, "bmc-01", "bmc-01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ExpandAddresses(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->size(), c.count);
    EXPECT_EQ(r->front(), c.first);
    EXPECT_EQ(r->back(), c.last);
  }
}

TEST(ExpandAddressesTest, LimitCountsDistinctAddresses) {
  std::string list;
  for (int i = 0; i < 1024; ++i) list += fmt::format("10.1.{}.{} ", i / 256, i % 256);
  list += "10.1.0.0 10.1.0.1";  // repeats do not count
  auto ok = ExpandAddresses(list);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1024u);
  auto too_many = ExpandAddresses(list + " 10.2.0.0");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Text(), "一次最多添加 1024 个地址");
  EXPECT_EQ(ExpandAddresses("10.0.0.1 a@b").error().Text(), "\"a@b\" 不是有效的 IP 地址或主机名");
}

TEST(ParseTypeTest, Table) {
  struct Case {
    std::string in;
    Type want;
    bool ok;
  } cases[] = {
      {"", Type::kServer, true},          {" Switch ", Type::kNetwork, true},
      {"nas", Type::kStorage, true},      {"SAN", Type::kStorage, true},
      {"srv", Type::kServer, true},       {"主机", Type::kServer, true},
      {"机架服务器", Type::kServer, true}, {"存储服务器", Type::kServer, true},
      {"分布式存储", Type::kStorage, true}, {"核心交换机", Type::kNetwork, true},
      {"防火墙", Type::kNetwork, true},    {"其它", Type::kOther, true},
      {"OTHER", Type::kOther, true},      {"pc", Type::kServer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, ok] = ParseType(c.in);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.want);
    }
  }
  EXPECT_EQ(TypeDisplayName(Type::kNetwork), "网络");
  EXPECT_EQ(TypeFromName("storage"), Type::kStorage);
  EXPECT_EQ(TypeFromName("Storage"), std::nullopt);
}

}  // namespace
}  // namespace kestrov::inventory

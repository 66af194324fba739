#include "httprec/redact.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrov::httprec {
namespace {

TEST(SensitiveKeyTest, Table) {
  for (const char* yes : {"Password", "X-Auth-Token", "CSRFToken", "snmpCommunity", "SessionKey",
                          "privateKey", "passwd", "Passphrase", "client_secret"}) {
    EXPECT_TRUE(isSensitiveKey(yes)) << yes;
  }
  for (const char* no : {"UserName", "Host", "Pass", "Key"}) EXPECT_FALSE(isSensitiveKey(no)) << no;
}

TEST(ReplaceHostTest, OnlyWhereTheHostStandsAlone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"connect to 10.0.0.5.", "connect to 10.0.0.5."},  // "." is a host character
      {"connect to 10.0.0.5", "connect to H"},
      {"dial [10.0.0.5]:443 failed", "dial [H]:443 failed"},
      {"10.0.0.50 and 110.0.0.5 and 10.0.0.5x", "10.0.0.50 and 110.0.0.5 and 10.0.0.5x"},
      {"10.0.0.5,10.0.0.5", "H,H"},
      {"bmc-10.0.0.5", "bmc-10.0.0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceHost(c.in, "10.0.0.5", "H"), c.want) << c.in;
  EXPECT_EQ(ReplaceHost("abc", "", "H"), "abc");
}

TEST(ScrubTest, BaseBeforeHost) {
  EXPECT_EQ(Scrub(R"({"@odata.id":"https://10.0.0.5/redfish/v1","ip":"10.0.0.5","other":"10.0.0.50"})",
                  "https://10.0.0.5", "10.0.0.5"),
            R"({"@odata.id":"{{base}}/redfish/v1","ip":"{{host}}","other":"10.0.0.50"})");
}

TEST(QueryTest, RedactionSortsOnlyWhenSomethingIsSensitive) {
  EXPECT_EQ(RedactQuery("user=admin&password=s3cret"), "password=REDACTED&user=admin");
  EXPECT_EQ(RedactQuery("z=1&a=%7e+x"), "z=1&a=%7e+x");  // kept as sent
  EXPECT_EQ(RedactQuery("token=a&token=b&x=a%20b"), "token=REDACTED&x=a+b");
  EXPECT_EQ(RedactQuery("password=%zz"), "password=%zz");  // does not parse: kept
  EXPECT_EQ(RedactQuery("a=1;password=2"), "a=1;password=2");
  EXPECT_EQ(EncodeQuery({{"b", "x y"}, {"a", "é/"}}), "a=%C3%A9%2F&b=x+y");
}

TEST(ScrubBodyTest, JSONKeepsNumbersExactlyAsWritten) {
  std::string body = R"({"UserName":"root","Password":"calvin","n":1.10,"e":1E5,"big":123456789012345678901234,"z":null,"Token":""})";
  EXPECT_EQ(ScrubBody(body, "application/json", "", ""),
            R"({"Password":"REDACTED","Token":"","UserName":"root","big":123456789012345678901234,"e":1E5,"n":1.10,"z":null})");
  // Nothing to redact: the bytes stay as received, order and spaces too.
  std::string plain = "{ \"b\": 1.50, \"a\": [true] }";
  EXPECT_EQ(ScrubBody(plain, "application/json", "", ""), plain);
  // Nested objects and lists are walked; numbers under sensitive names stay.
  EXPECT_EQ(ScrubBody(R"({"x":[{"secret":"s","pin":7}],"community":5})", "", "", ""),
            R"({"community":5,"x":[{"pin":7,"secret":"REDACTED"}]})");
  EXPECT_EQ(ScrubBody("{not json", "application/json", "", ""), "{not json");
  EXPECT_EQ(ScrubBody("user=a&password=b", "application/x-www-form-urlencoded", "", ""),
            "password=REDACTED&user=a");
  EXPECT_EQ(ScrubBody("password=b", "text/plain", "", ""), "password=b");
  EXPECT_EQ(ScrubBody("see https://h:1/x at h", "text/plain", "https://h:1", "h"), "see {{base}}/x at {{host}}");
}

TEST(JSONLayoutTest, CompactAndIndent) {
  std::string compact = *CompactJSON("{ \"a\" : [ 1 , 2.50 ] , \"s\" : \"x : y , { \\\" \" , \"e\" : { } , \"l\" : [ ] }");
  EXPECT_EQ(compact, R"({"a":[1,2.50],"s":"x : y , { \" ","e":{},"l":[]})");
  EXPECT_EQ(IndentJSON(compact),
            "{\n  \"a\": [\n    1,\n    2.50\n  ],\n  \"s\": \"x : y , { \\\" \",\n  \"e\": {},\n  \"l\": []\n}");
  EXPECT_FALSE(CompactJSON("{").ok());
  base::OrderedJson j = *base::ParseOrderedJson(R"({"k":{"n":[1,{"m":"v"}]},"t":true})");
  EXPECT_EQ(IndentJSON(base::Marshal(j)) + "\n", base::MarshalIndent(j));
}

}  // namespace
}  // namespace kestrov::httprec

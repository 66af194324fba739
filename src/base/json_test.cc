/*
 * Checks lookup, parsing, serialising and the streaming writer. Lookup tests parse small literals
 * and read them back through the typed functions, where a wrong type or range must look like an
 * absent member. The writer test builds the same value twice, once as a tree and once by calls,
 * and compares the bytes, so Marshal is the reference for JsonWriter.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

TEST(JsonMemberTest, ExactFirstThenCaseInsensitive) {
  Json j = *ParseJson(R"({"name":"lower","Name":"exact","ODATA.ID":"/x","Count":"7"})");
  EXPECT_EQ(StringOr(j, "Name"), "exact");
  EXPECT_EQ(StringOr(j, "name"), "lower");
  EXPECT_EQ(StringOr(j, "Odata.Id"), "/x");  // no exact member: the case-insensitive one
  EXPECT_EQ(StringOr(j, "odata.id"), "/x");
  EXPECT_EQ(Member(j, "Missing"), nullptr);
  // A member of the wrong type reads as absent.
  EXPECT_FALSE(IntMember(j, "Count"));
  EXPECT_EQ(StringMember(j, "Count"), "7");
}

TEST(JsonMemberTest, TypedReads) {
  Json j = *ParseJson(R"({"i":-3,"u":18446744073709551615,"f":1.5,"b":true,"o":{},"a":[1]})");
  EXPECT_EQ(IntMember(j, "i"), -3);
  // This is the largest uint64_t, which int64_t cannot hold.
  EXPECT_FALSE(IntMember(j, "u"));  // out of range
  EXPECT_EQ(NumberMember(j, "f"), 1.5);
  EXPECT_EQ(BoolMember(j, "B"), true);
  EXPECT_NE(ObjectMember(j, "o"), nullptr);
  EXPECT_EQ(ObjectMember(j, "a"), nullptr);
  EXPECT_NE(ArrayMember(j, "a"), nullptr);
  // An array has no members, so the lookup gives nullptr and does not throw.
  EXPECT_EQ(Member(Json::array(), "x"), nullptr);
}

TEST(JsonParseTest, ErrorsAreValuesNotExceptions) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    Result<Json> r = ParseJson(bad);
    // Even empty text is an error, not a null value.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Text().find("无效的 JSON"), std::string::npos);
  }
}

TEST(JsonMarshalTest, IndentedWithFinalLineFeedAndValidUTF8) {
  OrderedJson j;
  j["z"] = 1;
  j["a"] = "机房\xff";
  // "z" stays ahead of "a" because OrderedJson keeps insertion order, and the stray 0xff becomes
  // the three bytes of U+FFFD.
  EXPECT_EQ(MarshalIndent(j), "{\n  \"z\": 1,\n  \"a\": \"机房\xef\xbf\xbd\"\n}\n");
  EXPECT_EQ(Marshal(j), "{\"z\":1,\"a\":\"机房\xef\xbf\xbd\"}");
}

// The writer gives exactly Marshal's bytes, strings of every kind included.
TEST(JsonWriterTest, SameBytesAsMarshal) {
  // The explicit length keeps the NUL inside its string. The two malformed strings take the
  // writer's slower path through Marshal.
  const std::string strings[] = {
      "", "plain", "甲医院 三楼", "quote \" and \\ back", "\b\f\n\r\t", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "bad \xff utf-8", "truncated \xe7\x94", "emoji \xf0\x9f\x98\x80", "/slash/",
  };
  OrderedJson value = OrderedJson::object();
  std::string text;
  JsonWriter w(text);
  w.BeginObject();
  for (size_t i = 0; i < std::size(strings); ++i) {
    // The index keeps the keys distinct, and appending the string puts each escape case into a key
    // as well as a value.
    std::string key = "k";
    key += std::to_string(i);
    key += strings[i];
    value[key] = strings[i];
    w.Field(key, strings[i]);
  }
  // The empty containers and the items around them test that commas depend on each container's own
  // state.
  value["list"] = OrderedJson::array({1, -2, true, nullptr, OrderedJson::object(), OrderedJson::array()});
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Int(-2);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  value["raw"] = OrderedJson{{"a", 1}};
  w.Key("raw");
  // Raw text after a key must not gain a comma, yet the key itself needs one after the list.
  w.Raw("{\"a\":1}");
  w.EndObject();
  EXPECT_EQ(text, Marshal(value));
}

}  // namespace
}  // namespace kestrov::base

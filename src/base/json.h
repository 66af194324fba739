// JSON helpers. Input from devices and files is read tolerantly: a member is
// found by its exact name first, then by a case-insensitive match; unknown
// members are ignored; a member of the wrong type reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestrov::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text as one JSON value. Never throws. The error names the byte
// offset, e.g. "无效的 JSON（第 12 字节）：…".
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The member of obj named name: exact match first, then ASCII
// case-insensitive (the first such member in the object's key order). nullptr when obj is not an object or has no such member.
const Json* Member(const Json& obj, std::string_view name);
const OrderedJson* Member(const OrderedJson& obj, std::string_view name);

// Typed reads of a member; std::nullopt when absent or of another type.
std::optional<std::string> StringMember(const Json& obj, std::string_view name);
std::optional<int64_t> IntMember(const Json& obj, std::string_view name);
std::optional<double> NumberMember(const Json& obj, std::string_view name);
std::optional<bool> BoolMember(const Json& obj, std::string_view name);
// The member if it is an object (or array), else nullptr.
const Json* ObjectMember(const Json& obj, std::string_view name);
const Json* ArrayMember(const Json& obj, std::string_view name);
// StringMember or "".
std::string StringOr(const Json& obj, std::string_view name, std::string fallback = "");

// Serialises with two-space indentation and a final line feed, as every
// stored file is written. Invalid UTF-8 in strings becomes U+FFFD.
std::string MarshalIndent(const Json& value);
std::string MarshalIndent(const OrderedJson& value);
// Compact form, invalid UTF-8 replaced.
std::string Marshal(const Json& value);
std::string Marshal(const OrderedJson& value);

// Appends JSON text without building a value first: the same bytes Marshal
// gives for the same value, for answers too large to build as a tree.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t n);
  void Null();
  // A value already encoded as JSON.
  void Raw(std::string_view json);

  // Key and value together.
  void Field(std::string_view key, std::string_view s) {
    Key(key);
    String(s);
  }
  void Field(std::string_view key, const char* s) { Field(key, std::string_view(s)); }
  void Field(std::string_view key, const std::string& s) { Field(key, std::string_view(s)); }
  void Field(std::string_view key, bool b) {
    Key(key);
    Bool(b);
  }

 private:
  void value();
  void quote(std::string_view s);
  void open(char c);
  void close(char c);

  std::string& out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

}  // namespace kestrov::base

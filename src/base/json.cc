/*
 * Wraps the nlohmann library so that parse failures come back as values, members are looked up
 * tolerantly and output never fails on bad UTF-8. The typed readers all go through Member and then
 * check the type, so a mismatch looks the same as absence. JsonWriter is separate: it appends
 * straight to the caller's string, and its value() decides before each item whether a comma is
 * due. Calls to it must nest properly, since it does not check them.
 */
#include "base/json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kestrov::base {

namespace {

template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from std::exception, so it has to be caught first for the byte offset to
    // reach the message.
    return Error::New(fmt::format("无效的 JSON（第 {} 字节）：{}", e.byte, e.what()));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("无效的 JSON：{}", e.what()));
  }
}

template <typename J>
const J* Find(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  // Reached only when the exact lookup failed. This is a linear walk over the members, so a
  // missing name costs a full pass.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), name)) return &*i;
  }
  return nullptr;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

const Json* Member(const Json& obj, std::string_view name) { return Find(obj, name); }
const OrderedJson* Member(const OrderedJson& obj, std::string_view name) { return Find(obj, name); }

std::optional<std::string> StringMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<int64_t> IntMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  if (!m) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too. Testing unsigned first keeps 18446744073709551615 from being converted to -1; it reads as
  // absent instead.
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return std::nullopt;
}

std::optional<double> NumberMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<bool> BoolMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

const Json* ObjectMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  return m && m->is_object() ? m : nullptr;
}

const Json* ArrayMember(const Json& obj, std::string_view name) {
  const Json* m = Member(obj, name);
  return m && m->is_array() ? m : nullptr;
}

std::string StringOr(const Json& obj, std::string_view name, std::string fallback) {
  auto s = StringMember(obj, name);
  return s ? *s : std::move(fallback);
}

std::string MarshalIndent(const Json& value) {
  // The default error handler makes dump() throw on invalid UTF-8; replace avoids that.
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
std::string MarshalIndent(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}
std::string Marshal(const Json& value) {
  // An indent of -1 selects the single-line form without spaces.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string Marshal(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Runs before every key and value. A value right after its key needs no comma, because Key() has
// already placed one: Key a, Int 1, Key b gives "a":1,"b": with the comma written by the second
// Key. At the top level the stack is empty and nothing is added.
void JsonWriter::value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::open(char c) {
  value();
  out_ += c;
  // Pushed after value(), so that the new container counts as an item of its parent and starts out
  // empty itself.
  has_items_.push_back(false);
}

void JsonWriter::close(char c) {
  // Needs a matching open(), as pop_back() on an empty vector is undefined. The parent was already
  // marked when the container was opened.
  has_items_.pop_back();
  out_ += c;
}

void JsonWriter::Key(std::string_view key) {
  value();
  quote(key);
  out_ += ':';
  // Set last, since value() above would otherwise take the flag for itself.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  value();
  quote(s);
}

void JsonWriter::quote(std::string_view s) {
  if (!ValidUTF8(s)) {
    // Invalid bytes are replaced exactly as Marshal replaces them.
    out_ += Marshal(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Everything else is left for a bulk copy, including 0x7f, "/" and the bytes of multi-byte
    // characters, which Marshal leaves unescaped too.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes before the escaped one; the next run starts just after it.
    out_.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
  }
  out_.append(s.substr(run));
  out_ += '"';
}

void JsonWriter::Bool(bool b) {
  value();
  out_ += b ? "true" : "false";
}

void JsonWriter::Int(int64_t n) {
  value();
  out_ += std::to_string(n);
}

void JsonWriter::Null() {
  value();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  value();
  out_ += json;
}

}  // namespace kestrov::base

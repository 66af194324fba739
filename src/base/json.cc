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
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
std::string MarshalIndent(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}
std::string Marshal(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string Marshal(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kestrov::base

#include "httprec/redact.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "http/http.h"

namespace kestrov::httprec {

namespace {

bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A JSON value that keeps the source text of its numbers.
struct Member;
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // number source, bool text, or the decoded string
  std::vector<Node> items;
  std::vector<Member> members;
};
// An object member: its name and value.
struct Member {
  std::string first;
  Node second;
};

class Builder {
 public:
  using json = nlohmann::json;
  bool null() { return Put(Node{Node::kNull, "null", {}, {}}); }
  bool boolean(bool v) { return Put(Node{Node::kBool, v ? "true" : "false", {}, {}}); }
  bool number_integer(json::number_integer_t v) { return Put(Node{Node::kNumber, std::to_string(v), {}, {}}); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(Node{Node::kNumber, std::to_string(v), {}, {}}); }
  bool number_float(json::number_float_t, const json::string_t& s) { return Put(Node{Node::kNumber, s, {}, {}}); }
  bool string(json::string_t& s) { return Put(Node{Node::kString, s, {}, {}}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(Node{Node::kObject, "", {}, {}});
    return true;
  }
  bool key(json::string_t& k) {
    keys_.push_back(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    stack_.push_back(Node{Node::kArray, "", {}, {}});
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool done() const { return done_; }
  Node& root() { return root_; }

 private:
  bool Put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return false;  // the first value is all we read
    }
    Node& top = stack_.back();
    if (top.kind == Node::kObject) {
      std::string k = std::move(keys_.back());
      keys_.pop_back();
      // A repeated name keeps its last value.
      auto it = std::find_if(top.members.begin(), top.members.end(), [&](const auto& m) { return m.first == k; });
      if (it != top.members.end()) {
        it->second = std::move(n);
      } else {
        top.members.push_back(Member{std::move(k), std::move(n)});
      }
    } else {
      top.items.push_back(std::move(n));
    }
    return true;
  }
  bool Close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(n));
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  Node root_;
  bool done_ = false;
};

bool Redact(Node& n) {
  bool changed = false;
  if (n.kind == Node::kObject) {
    for (auto& [k, v] : n.members) {
      if (isSensitiveKey(k) && v.kind == Node::kString && !v.text.empty()) {
        v.text = "REDACTED";
        changed = true;
      } else {
        changed = Redact(v) || changed;
      }
    }
  } else if (n.kind == Node::kArray) {
    for (auto& item : n.items) changed = Redact(item) || changed;
  }
  return changed;
}

std::string QuoteJSON(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Encode(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::kNull:
    case Node::kBool:
    case Node::kNumber: out += n.text; break;
    case Node::kString: out += QuoteJSON(n.text); break;
    case Node::kArray:
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        Encode(n.items[i], out);
      }
      out += ']';
      break;
    case Node::kObject: {
      std::vector<const Member*> sorted;
      for (const auto& m : n.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        out += QuoteJSON(sorted[i]->first);
        out += ':';
        Encode(sorted[i]->second, out);
      }
      out += '}';
      break;
    }
  }
}

// The first JSON value of text, or nothing when it does not decode.
std::unique_ptr<Node> DecodeFirst(std::string_view text) {
  Builder b;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, false);
  } catch (...) {
    return nullptr;
  }
  if (!b.done()) return nullptr;
  return std::make_unique<Node>(std::move(b.root()));
}

bool ContainsFold(std::string_view s, std::string_view part) {
  return base::ToLowerASCII(s).find(part) != std::string::npos;
}

}  // namespace

bool isSensitiveKey(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  for (const char* word : {"password", "passwd", "passphrase", "secret", "token", "csrf", "community",
                           "privatekey", "sessionkey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string ReplaceHost(std::string_view text, std::string_view host, std::string_view replacement,
                        bool sentence_end) {
  if (host.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(host, pos);
    if (at == std::string_view::npos) break;
    size_t end = at + host.size();
    bool before_ok = at == 0 || !IsHostChar(static_cast<unsigned char>(text[at - 1]));
    size_t after = end;
    while (sentence_end && after < text.size() && text[after] == '.') ++after;
    bool after_ok = after == text.size() || !IsHostChar(static_cast<unsigned char>(text[after]));
    out.append(text.substr(pos, at - pos));
    out.append(before_ok && after_ok ? replacement : host);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Scrub(std::string_view text, std::string_view base, std::string_view host) {
  std::string out = base::ReplaceAll(text, base, "{{base}}");
  if (!host.empty()) out = ReplaceHost(out, host, "{{host}}");
  return out;
}

base::Result<std::vector<QueryParam>> ParseQuery(std::string_view raw) {
  std::vector<QueryParam> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string_view part = raw.substr(pos, amp == std::string_view::npos ? raw.npos : amp - pos);
    pos = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (part.find(';') != std::string_view::npos) return base::Error::New("invalid semicolon separator in query");
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = http::QueryUnescape(part.substr(0, eq));
    if (!name.ok()) return name.error();
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = http::QueryUnescape(part.substr(eq + 1));
      if (!v.ok()) return v.error();
      value = *v;
    }
    out.push_back({*name, value});
  }
  return out;
}

std::string EncodeQuery(std::vector<QueryParam> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(p.name) + "=" + http::QueryEscape(p.value);
  }
  return out;
}

namespace {
// Sensitive parameters with one "REDACTED" value each; nullopt when none.
std::optional<std::string> RedactParams(std::string_view raw) {
  auto params = ParseQuery(raw);
  if (!params.ok()) return std::nullopt;
  bool any = false;
  std::vector<QueryParam> out;
  std::map<std::string, bool> done;
  for (const auto& p : *params) {
    if (!isSensitiveKey(p.name)) {
      out.push_back(p);
      continue;
    }
    any = true;
    if (!done[p.name]) out.push_back({p.name, "REDACTED"});
    done[p.name] = true;
  }
  if (!any) return std::nullopt;
  return EncodeQuery(std::move(out));
}
}  // namespace

std::string RedactQuery(std::string_view raw) { return RedactParams(raw).value_or(std::string(raw)); }

std::string ScrubBody(std::string_view body, std::string_view content_type, std::string_view base,
                      std::string_view host) {
  if (body.empty()) return "";
  std::string out(body);
  bool json = ContainsFold(content_type, "json") ||
              (content_type.empty() && nlohmann::json::accept(body.begin(), body.end()));
  if (json) {
    if (auto node = DecodeFirst(body); node && Redact(*node)) {
      out.clear();
      Encode(*node, out);
    }
  } else if (ContainsFold(content_type, "x-www-form-urlencoded")) {
    if (auto redacted = RedactParams(body)) out = *redacted;
  }
  return Scrub(out, base, host);
}

base::Result<std::string> CompactJSON(std::string_view text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) return base::Error::New("not JSON");
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::string IndentJSON(std::string_view s) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out += s[++i];  // empty stays "{}" / "[]"
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kestrov::httprec

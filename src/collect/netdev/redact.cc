/*
 * Masks passwords, keys, communities and cipher texts in device output, one line at a time. A
 * cheap keyword search decides whether a line needs the regular expressions at all; if so, each
 * rule runs over the result of the one before and replaces just the value, leaving the command
 * readable. Redactor::text does this for a complete string. RedactingWriter does it for a stream,
 * holding back an unfinished line until its end arrives, so the caller has to finish with Flush.
 */
#include "collect/netdev/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "collect/netdev/bytetext.h"

namespace kestrov::netdev {

namespace {

// The value forms: the vendors' delimited cipher texts, a quoted value, or
// one word.
#define VALUE R"((%\^%#.*?%\^%#|%@%@.*?%@%@|%\$%\$.*?%\$%\$|"[^"]*"|\S+))"

// The name is what gets noted in used_ when the rule hides something, and several rules may share
// one. If the pattern has a capturing group, only that group is hidden, otherwise the whole match.
struct Rule {
  const char* name;
  const char* pattern;
};

// Applied in this order, each to the result of the one before.
constexpr Rule kRules[] = {
    {"password", R"((?i)\b(?:password|secret)\s+(?:(?:level|role)\s+\S+\s+)?(?:0|simple)\s+(\S.*)$)"},
    {"password", R"((?i)\b(?:password|passwd|secret)\s+(?:(?:level|role)\s+\S+\s+)?(?:(?:cipher|simple|hash|irreversible-cipher|encrypted|\d{1,2})\s+)?)" VALUE},
    {"auth-key", R"((?i)\b(?:key|key-string|shared-key|authentication-key|message-digest-key|pre-shared-key|md5|wpa-psk|psk)\s+(?:(?:\d{1,3}|md5|sha\S*|cipher|simple|hash|encrypted|ascii|hex|authentication|authorization|accounting)\s+)*)" VALUE},
    {"auth-key", R"((?i)\b(?:auth\s+(?:md5|sha\S*)|priv(?:\s+(?:aes-128|aes-256|aes|des|3des)(?:\s+\d+)?)?)\s+)" VALUE},
    {"auth-key", R"((?i)\b(?:authentication-mode|privacy-mode)\s+\S+\s+(?:(?:cipher|simple)\s+)?)" VALUE},
    {"snmp-community", R"((?i)\bsnmp\S*\s.*?\bcommunity\s+(?:(?:read|write|simple|cipher|\d)\s+)*)" VALUE},
    {"snmp-community", R"((?i)\bsnmp-server\s+host\s+(?:[0-9a-f:]*[.:][0-9a-f.:]*|[\w-]+(?:\.[\w-]+)+)(?:\s+(?:informs|traps|vrf\s+\S+|version\s+(?:1|2c|3\s+\S+)))*\s+)" VALUE},
    {"snmp-community", R"((?i)\bsecurityname\s+(?:(?:cipher|simple)\s+)?)" VALUE},
    {"ciphertext", R"((?i)\b(?:cipher|irreversible-cipher)\s+)" VALUE},
    {"ciphertext", R"(%\^%#.*?%\^%#|%@%@.*?%@%@|%\$%\$.*?%\$%\$|@%@%.*?@%@%|\$(?:[ch]\$\d+|\d{1,2}[a-z]?)\$\S+)"},
    // Community listings print the community as a labelled field
    // ("Community name: public"), which the configuration rules above miss.
    {"snmp-community", R"((?i)\bcommunity\s+(?:name|securityname)\s*:\s*(\S+))"},
    // In the same listings the group of a community made with the plain
    // community command carries the community's own name.
    {"snmp-community", R"((?i)^\s*group\s+name\s*:\s*(\S+))"},
};
#undef VALUE

// Each pattern needs at least one of these pieces in order to match, which is what lets suspect
// skip the other lines. A new rule whose text contains none of them would never run, so add its
// piece here, in lower case because the line is lowered first.
constexpr std::array<std::string_view, 17> kKeywords = {
    "pass", "secret", "key", "md5", "psk", "auth", "priv", "communit", "group",
    "snmp", "securityname", "cipher", "$", "%^%", "%@%", "%$%", "@%@",
};


// Compiled once; matching with a compiled pattern is safe from any thread.
const std::vector<std::unique_ptr<RE2>>& Compiled() {
  // Built on first use, which C++ guarantees to happen once even with several threads, and never
  // freed, so the reference held by each Impl stays valid until the process ends. The order is
  // that of kRules, and Redactor::line relies on it to find a rule's name by index.
  static const auto* const res = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>;
    for (const Rule& r : kRules) v->push_back(CompileBytes(r.pattern));
    return v;
  }();
  return *res;
}

}  // namespace

// The two strings are scratch buffers reused from line to line to save allocations. They make even
// suspect a modifying call, so one Redactor must not be used by two threads at once; Recorder
// calls it under its mutex.
struct Redactor::Impl {
  const std::vector<std::unique_ptr<RE2>>& res = Compiled();
  std::string lower;
  std::string out;
};



Redactor::Redactor() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here because destroying an Impl needs its full
// definition.
Redactor::~Redactor() = default;
Redactor::Redactor(Redactor&&) noexcept = default;
Redactor& Redactor::operator=(Redactor&&) noexcept = default;

bool Redactor::suspect(std::string_view line) {
  std::string& lower = impl_->lower;
  lower.assign(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kKeywords.begin(), kKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

// For "snmp-server community PUBLIC RO" the community rule captures PUBLIC: the text before it is
// copied to out, the mask follows, and " RO" is added after the last match.
std::string Redactor::line(std::string_view line) {
  if (!suspect(line)) return std::string(line);

  std::string cur(line);
  for (size_t r = 0; r < impl_->res.size(); ++r) {
    const RE2& re = *impl_->res[r];
    const int groups = re.NumberOfCapturingGroups();
    re2::StringPiece m[2];
    // The matches point into cur, so cur must not change until the search loop is over; the swap
    // below comes after it.
    const re2::StringPiece text(cur);
    std::string& out = impl_->out;
    out.clear();
    size_t pos = 0;       // where the next search starts
    size_t copied = 0;    // bytes of cur already copied to out
    size_t last_end = 0;  // end of the last hidden span
    bool any = false;
    while (pos <= cur.size() &&
           re.Match(text, pos, cur.size(), RE2::UNANCHORED, m, groups > 0 ? 2 : 1)) {
      // A group that took no part in the match has a null pointer, and then the whole match is
      // hidden.
      const re2::StringPiece span = groups > 0 && m[1].data() != nullptr ? m[1] : m[0];
      size_t start = static_cast<size_t>(span.data() - cur.data());
      size_t end = start + span.size();
      if (start >= last_end) {
        out.append(cur, copied, start - copied);
        out += kMask;
        copied = end;
        last_end = end;
        any = true;
      }
      size_t match_end = static_cast<size_t>(m[0].data() - cur.data()) + m[0].size();
      // An empty match moves one byte on, or the loop would find it again forever.
      pos = m[0].empty() ? match_end + 1 : match_end;
    }
    if (!any) continue;
    out.append(cur, copied, std::string::npos);
    cur.swap(out);
    std::string name = kRules[r].name;
    // Kept free of duplicates, in order of first use, over all lines this object has handled.
    if (std::find(used_.begin(), used_.end(), name) == used_.end()) used_.push_back(name);
  }
  return cur;
}

std::string Redactor::text(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t piece_end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view piece = text.substr(start, piece_end - start);
    // The line ending is set aside and put back unchanged. Left in, a carriage return would count
    // as part of a value that runs to the end of the line and vanish under the mask.
    size_t body = piece.size();
    while (body > 0 && (piece[body - 1] == '\n' || piece[body - 1] == '\r')) --body;
    result += line(piece.substr(0, body));
    result.append(piece.substr(body));
    start = piece_end;
  }
  return result;
}

base::Error RedactingWriter::emit(std::string_view piece) { return out_.Write(redactor_.text(piece)); }

// Handles whole lines straight from the caller's buffer and returns how many bytes it consumed.
// Neighbouring lines without a keyword go out in one write. It stops at an unfinished line or one
// of kMaxLine bytes or more, which Write then takes through pending_.
base::Result<size_t> RedactingWriter::fast(std::string_view data) {
  size_t run = 0;  // start of the unchanged lines not yet written
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos || nl - pos >= kMaxLine) break;  // for the careful path
    size_t body = nl;
    while (body > pos && data[body - 1] == '\r') --body;
    std::string_view line = data.substr(pos, body - pos);
    if (redactor_.suspect(line)) {
      // The unchanged lines before this one must go out first to keep the order.
      if (run < pos) {
        if (base::Error e = out_.Write(data.substr(run, pos - run))) return e;
      }
      std::string masked = redactor_.line(line);
      masked.append(data.substr(body, nl + 1 - body));
      if (base::Error e = out_.Write(masked)) return e;
      run = nl + 1;
    }
    pos = nl + 1;
  }
  if (run < pos) {
    if (base::Error e = out_.Write(data.substr(run, pos - run))) return e;
  }
  return pos;
}

base::Error RedactingWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // The fast path may run only with nothing pending, since the data would otherwise start in the
    // middle of a line. If "enable sec" is followed by "ret 5 abc\n", the first part waits in
    // pending_ and the rule sees the joined line.
    if (pending_.empty()) {
      auto done = fast(data);
      if (!done.ok()) return done.error();
      data.remove_prefix(*done);
      if (data.empty()) return {};
    }
    size_t nl = data.find('\n');
    // Between calls pending_ stays shorter than kMaxLine, so there is room for at least one byte
    // and the loop moves forward.
    size_t room = kMaxLine - pending_.size();
    if (nl != std::string_view::npos && nl < room) {
      // A whole line: the pending start and this end.
      pending_.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      if (base::Error e = emit(pending_)) return e;
      pending_.clear();
      continue;
    }
    if (data.size() < room) {
      pending_.append(data);
      return {};
    }
    // The line has reached the limit: masked as a piece of its own.
    pending_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (base::Error e = emit(pending_)) return e;
    pending_.clear();
  }
  return {};
}

// Writes a last line that had no line feed. The pending text is cleared even if the write fails,
// so a second Flush does not send it again.
base::Error RedactingWriter::Flush() {
  if (pending_.empty()) return {};
  base::Error e = emit(pending_);
  pending_.clear();
  return e;
}

}  // namespace kestrov::netdev

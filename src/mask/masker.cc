// Masking a line: names (known and learned) through one automaton over the
// line's bytes in any ASCII letter case, then addresses and MAC addresses by
// their form.
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "mask/addr.h"
#include "mask/mask.h"

namespace kestrov::mask {

namespace {

// Bytes of 0x80 and above pass unchanged, so UTF-8 text survives folding, and the length stays the
// same: an offset in the folded text is valid in the original.
inline unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
// A name stands alone between bytes other than letters and digits ("_"
// joins the parts of a folder name: "Cisco_C9300_core-sw01").
inline bool WordByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Xor and multiply per byte, as FNV-1a does. Folding first makes "SW1" and "sw1" one value in the
// counts.
uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ Fold(c)) * 1099511628211ull;
  return h;
}

// Public names that are nobody's customer: vendors, standards, projects.
bool PublicDomain(std::string_view name) {
  static constexpr std::string_view domains[] = {
      "cisco.com",  "huawei.com",  "h3c.com",    "hpe.com",     "hp.com",        "dell.com",    "lenovo.com",
      "inspur.com", "xfusion.com", "synology.com", "dmtf.org",  "redhat.com",    "ubuntu.com",  "debian.org",
      "kernel.org", "openssl.org", "gnu.org",    "microsoft.com", "intel.com",   "amd.com",     "broadcom.com",
      "ntp.org",    "google.com",  "github.com", "example.com", "example.org",   "example.net", "w3.org",
      "apache.org", "mozilla.org", "python.org", "opensuse.org", "centos.org",   "fedoraproject.org",
      "schema.org", "openbmc-project.xyz", "supermicro.com", "nvidia.com", "mellanox.com", "vmware.com",
      "localdomain", "localhost"};
  const std::string l = base::ToLowerASCII(name);
  // A subdomain matches only after a dot: "tools.cisco.com" is public, "mycisco.com" is not. The
  // size test comes first so that the index of that dot cannot wrap below zero.
  for (std::string_view d : domains)
    if (l == d || (l.size() > d.size() && l.ends_with(d) && l[l.size() - d.size() - 1] == '.')) return true;
  return false;
}

}  // namespace

bool SystemAccount(std::string_view name) {
  static constexpr std::string_view accounts[] = {
      "root",    "admin",   "administrator", "guest",   "nobody",  "daemon",   "bin",     "sys",     "sync",
      "mail",    "www-data", "sshd",         "operator", "user",   "users",    "ftp",     "postfix", "systemd-network",
      "systemd-resolve", "messagebus", "polkitd", "chrony", "ntp", "dbus",   "games",   "man",     "lp",
      "news",    "uucp",    "proxy",   "backup",  "list",    "irc",     "gnats",   "syslog",  "_apt",
      "admin1",  "ADMIN",   "USERID",  "Administrator", "superuser", "service", "monitor", "readonly", "anonymous",
      "system",  "localadmin", "root123", "test", "support", "manager", "huawei", "cisco", "h3c", "hpe"};
  // The comparison ignores case, so "Root" stays as well. AddKnown asks here for accounts given by
  // the caller and learned ones alike.
  for (std::string_view a : accounts)
    if (base::EqualFoldASCII(a, name)) return true;
  return false;
}

// An Aho–Corasick automaton over folded bytes, the alphabet reduced to the
// bytes the terms use.
struct Masker::Matcher {
  struct Term {
    std::string text;  // folded
    Kind kind;
    bool domain;
  };
  // A term's index here is its id in out.
  std::vector<Term> terms;
  // Class 0 is for bytes that no term uses; it leads back to the root from any state. Terms are
  // folded, so at most 230 byte values get a class and the number fits in a byte.
  uint8_t cls[256] = {};  // folded byte → class
  // Used on the bytes of a line, while cls serves the folded terms during building; this spares
  // the scan a call to Fold.
  uint8_t raw[256] = {};  // byte as met → class
  bool first[256] = {};   // bytes (either case) that begin a term
  int classes = 1;
  std::vector<int32_t> next;          // state * classes + class → state
  std::vector<std::vector<int>> out;  // state → terms ending here (longest first)
  std::vector<uint8_t> ends;          // state → whether any term ends here

  explicit Matcher(const std::map<std::string, TermKind>& all) {
    for (const auto& [t, k] : all) terms.push_back({t, k.kind, k.domain});
    for (const auto& t : terms)
      for (unsigned char c : t.text)
        if (cls[c] == 0) cls[c] = static_cast<uint8_t>(classes++);
    // front() needs a term that is not empty, which the length tests in AddKnown and AddDomain
    // ensure.
    for (const auto& t : terms) {
      const auto c = static_cast<unsigned char>(t.text.front());
      first[c] = true;
      if (c >= 'a' && c <= 'z') first[c - 32] = true;
    }
    // Upper case letters read as their lower case (terms are folded).
    for (int c = 'A'; c <= 'Z'; ++c) raw[c] = cls[c + 32];
    for (int c = 0; c < 256; ++c)
      if (c < 'A' || c > 'Z') raw[c] = cls[c];
    // The trie.
    std::vector<std::vector<int32_t>> go(1, std::vector<int32_t>(static_cast<size_t>(classes), -1));
    out.assign(1, {});
    // Terms with a common beginning share states: "core" and "core-sw01" part after four bytes.
    for (size_t id = 0; id < terms.size(); ++id) {
      int32_t s = 0;
      for (unsigned char c : terms[id].text) {
        int32_t& to = go[static_cast<size_t>(s)][cls[c]];
        // Growing go moves its rows but not their heap buffers, so the reference stays valid for
        // the read after the growth. The new state's number is the size before it is added.
        if (to < 0) {
          to = static_cast<int32_t>(go.size());
          go.emplace_back(static_cast<size_t>(classes), -1);
          out.emplace_back();
        }
        s = to;
      }
      out[static_cast<size_t>(s)].push_back(static_cast<int>(id));
    }
    // Failure links, breadth first, folded into a full transition table.
    std::vector<int32_t> fail(go.size(), 0), queue;
    next.assign(go.size() * static_cast<size_t>(classes), 0);
    // A byte that begins no term keeps the root at the root. States one byte deep fail to the
    // root, as fail was filled with zeros.
    for (int c = 0; c < classes; ++c) {
      int32_t to = go[0][static_cast<size_t>(c)];
      next[static_cast<size_t>(c)] = to < 0 ? 0 : to;
      if (to > 0) queue.push_back(to);
    }
    // Breadth first matters: a failure state is always less deep than its state, so its row in
    // next and its list in out are finished by the time they are read.
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      const int32_t s = queue[qi];
      const auto& f = out[static_cast<size_t>(fail[static_cast<size_t>(s)])];
      // A state also ends the terms that end at its failure state: with "core-sw01" and "sw01",
      // the last byte of the first reports both.
      out[static_cast<size_t>(s)].insert(out[static_cast<size_t>(s)].end(), f.begin(), f.end());
      for (int c = 0; c < classes; ++c) {
        const int32_t to = go[static_cast<size_t>(s)][static_cast<size_t>(c)];
        const size_t at = static_cast<size_t>(s) * static_cast<size_t>(classes) + static_cast<size_t>(c);
        // A missing edge copies the failure state's answer, so the scan does one lookup per byte
        // and never walks failure links.
        if (to < 0) {
          next[at] = next[static_cast<size_t>(fail[static_cast<size_t>(s)]) * static_cast<size_t>(classes) +
                          static_cast<size_t>(c)];
        } else {
          // The longest proper suffix that is also a beginning of some term. With "abc" and "bc",
          // the state "ab" fails to "b", so "abc" fails to "bc".
          fail[static_cast<size_t>(to)] =
              next[static_cast<size_t>(fail[static_cast<size_t>(s)]) * static_cast<size_t>(classes) +
                   static_cast<size_t>(c)];
          next[at] = to;
          queue.push_back(to);
        }
      }
    }
    for (auto& o : out)
      std::sort(o.begin(), o.end(), [&](int a, int b) { return terms[a].text.size() > terms[b].text.size(); });
    // A flat byte per state lets the scan skip most positions without touching the nested lists.
    ends.resize(out.size());
    for (size_t k = 0; k < out.size(); ++k) ends[k] = out[k].empty() ? 0 : 1;
  }
};

// The map is held by reference and must outlive the masker; several maskers in turn can add to the
// same one.
Masker::Masker(Map& map, Kinds kinds) : map_(map), kinds_(kinds) {}
// Defined here because unique_ptr can destroy a Matcher only where the type is complete.
Masker::~Masker() = default;

// Takes a value into the terms in folded form. The length limit counts bytes, not characters, and
// a kind that is switched off is dropped here, so it never reaches the automaton.
void Masker::AddKnown(Kind kind, std::string_view value) {
  value = base::TrimSpace(value);
  // Too short to stand for anyone, or a value every system has.
  if (value.size() < 3 || !kinds_.Has(kind)) return;
  if (kind == Kind::kUser && SystemAccount(value)) return;
  if (kind == Kind::kHost && (PublicDomain(value) || base::EqualFoldASCII(value, "localhost"))) return;
  std::string folded;
  folded.reserve(value.size());
  for (unsigned char c : value) folded.push_back(static_cast<char>(Fold(c)));
  // The first kind given to a term stays: a word added as a host and later as an account is still
  // masked as a host. A repeated value does not mark the automaton for rebuilding.
  if (terms_.emplace(folded, TermKind{kind}).second) dirty_ = true;
  // A fully qualified name's host and domain stand alone too.
  if (kind == Kind::kHost) {
    // "sw1.corp.example.cn" also adds "sw1" and the domain "corp.example.cn"; "nas.local" adds
    // just "nas", since one label is no domain. An IPv4 address given as a host is not split, or
    // "192" would become a name.
    const size_t dot = folded.find('.');
    if (dot != std::string::npos && dot >= 3 && folded.find_first_not_of("0123456789.") != std::string::npos) {
      if (terms_.emplace(folded.substr(0, dot), TermKind{kind}).second) dirty_ = true;
      if (folded.find('.', dot + 1) != std::string::npos) AddDomain(value.substr(dot + 1));
    }
  }
}

// Needs a dot inside, so a bare word such as "local" is not taken for a domain. The flag set on
// the term makes MaskNames ask Map::Domain instead of Map::Name.
void Masker::AddDomain(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() < 4 || !kinds_.Has(Kind::kHost) || PublicDomain(value) || value.find('.') == std::string_view::npos)
    return;
  std::string folded;
  for (unsigned char c : value) folded.push_back(static_cast<char>(Fold(c)));
  if (terms_.emplace(folded, TermKind{Kind::kHost, true}).second) dirty_ = true;
}

namespace {

// The names a device has before anyone names it.
bool DefaultName(std::string_view name) {
  static constexpr std::string_view names[] = {"huawei", "h3c",  "switch", "router", "quidway", "ruijie", "hp",
                                               "hpe",    "cisco", "sysname", "localhost", "localhost.localdomain",
                                               "ubuntu", "debian", "centos", "DiskStation", "RackStation"};
  for (std::string_view n : names)
    if (base::EqualFoldASCII(n, name)) return true;
  return false;
}

}  // namespace

// The stricter door for values guessed from the data. A caller's own AddKnown does not pass here,
// so a device the user calls "switch" is still masked. A three-letter account like "dev" is
// refused, as it would alter paths such as /dev/sda.
void Masker::Learned(Kind kind, std::string_view value) {
  if (kind == Kind::kHost && DefaultName(value)) return;
  // An account the data names must be long enough not to be a common word.
  if (kind == Kind::kUser && value.size() < 4) return;
  AddKnown(kind, value);
}

// Run this over the whole of the data before the first call of Line, because a name masks only
// lines handled after it was learned. It writes no output and adds to the terms, the met MACs and
// the map's reservations.
void Masker::Learn(std::string_view line) {
  // Bounds the cost of the patterns on very long lines; what stands beyond the limit is not
  // learned.
  if (line.size() > 4096) line = line.substr(0, 4096);
  // Cheap tests first: most lines define nothing.
  std::string lower;
  lower.reserve(line.size());
  for (unsigned char c : line) lower.push_back(static_cast<char>(Fold(c)));
  // The words passed in must be lower case, since they are looked for in the folded copy; the
  // patterns themselves run on the line as it came.
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  std::string v;
  if (kinds_.Has(Kind::kHost)) {
    static const RE2 conf(R"re(^\s*(?:hostname|sysname|switchname|host-name|set hostname)\s+"?([A-Za-z0-9][\w.\-]{1,62})"?\s*$)re");
    static const RE2 json(R"re("(?:HostName|Hostname|FQDN|hostname|host_name|fqdn)"\s*:\s*"([A-Za-z0-9][\w.\-]{1,253})")re");
    static const RE2 json_domain(R"re("(?:DomainName|domain_name|Domain)"\s*:\s*"([A-Za-z0-9][\w.\-]{1,253})")re");
    // A command has to follow the bracket, so "<BJ-Agg-03>display version" gives a name while a
    // markup tag such as "<title>" does not.
    static const RE2 prompt(
        R"(^[<\[]~?\*?([A-Za-z][\w.\-]{1,62})[>\]]\s*(?:dis|display|sys|system-view|quit|return|save|reset|undo|screen-length)\b)");
    // The optional part takes a mode: "core-sw01(config)#show run" yields "core-sw01".
    static const RE2 cisco_prompt(R"(^([A-Za-z][\w.\-]{1,62})(?:\([\w\-]+\))?[#>]\s*(?:sh|show|dis|display|terminal|enable)\b)");
    static const RE2 hostnamectl(R"((?i)^\s*(?:static hostname|transient hostname)\s*:\s*([A-Za-z0-9][\w.\-]{1,62})\s*$)");
    static const RE2 domain(R"((?i)^\s*(?:ip domain[- ]name|domain-name|domain|dns domain|ip domain-lookup domain)\s+([A-Za-z0-9][\w\-]*(?:\.[\w\-]+)+)\s*$)");
    static const RE2 search(R"((?i)^\s*search\s+([\w.\- ]+)$)");
    if ((has("hostname") || has("sysname") || has("switchname") || has("host-name")) && RE2::FullMatch(line, conf, &v))
      Learned(Kind::kHost, v);
    if ((has("hostname") || has("fqdn") || has("host_name")) && RE2::PartialMatch(line, json, &v))
      Learned(Kind::kHost, v);
    if (has("domain") && RE2::PartialMatch(line, json_domain, &v)) AddDomain(v);
    // No cheap test is possible here, as a prompt holds no fixed word before the device's name.
    if (RE2::PartialMatch(line, prompt, &v) || RE2::PartialMatch(line, cisco_prompt, &v)) Learned(Kind::kHost, v);
    if (has("hostname") && RE2::FullMatch(line, hostnamectl, &v)) Learned(Kind::kHost, v);
    if (has("domain") && RE2::FullMatch(line, domain, &v)) AddDomain(v);
    // Neighbours by CDP and LLDP: "Device ID: sw2", "System Name: sw2".
    static const RE2 neighbour(R"((?i)^\s*(?:device id|system name|sysname)\s*:\s*([A-Za-z0-9][\w.\-]{1,62})\s*$)");
    if ((has("device id") || has("system name") || has("sysname")) && RE2::FullMatch(line, neighbour, &v))
      Learned(Kind::kHost, v);
    // The resolver's search list can hold several domains; empty pieces from double spaces fall to
    // AddDomain's length test.
    if (has("search") && RE2::FullMatch(line, search, &v))
      for (std::string_view d : base::Split(v, ' ')) AddDomain(d);
  }
  if (kinds_.Has(Kind::kUser)) {
    // The closing space or line end keeps an overlong name from being learned cut off at its first
    // 64 characters.
    static const RE2 conf(R"re(^\s*(?:username|local-user|user-name|user)\s+"?([A-Za-z0-9_][\w.\-@]{1,63})"?(?:\s|$))re");
    static const RE2 json(R"re("(?:UserName|Username|user_name|username|User)"\s*:\s*"([^"\s]{2,64})")re");
    static const RE2 passwd(R"(^([a-z_][a-z0-9_.\-]{1,31}):[^:]*:(\d+):\d+:)");
    // In "Failed password for invalid user bob from", the word after "for" is not followed by
    // "from", so the match moves on to "invalid user" and takes "bob".
    static const RE2 logs(R"((?i)(?:accepted \w+ for|failed password for|invalid user|session opened for user|user)\s+([A-Za-z0-9_][\w.\-@]{1,63})\s+(?:from|by|logged))");
    static const RE2 tagged(R"((?i)\buser(?:name)?\s*[:=]\s*\[?([A-Za-z0-9_][\w.\-@]{1,63}))");
    int uid = 0;
    if (has("user") && RE2::PartialMatch(line, tagged, &v)) Learned(Kind::kUser, v);
    if ((has("user") || has("local-user")) && RE2::PartialMatch(line, conf, &v)) Learned(Kind::kUser, v);
    if (has("user") && RE2::PartialMatch(line, json, &v)) Learned(Kind::kUser, v);
    // Uids from 1000 up are people by Linux convention and 65534 is nobody. A uid too large for an
    // int makes the match fail, so such a line is skipped.
    if (RE2::PartialMatch(line, passwd, &v, &uid) && uid >= 1000 && uid < 65534) Learned(Kind::kUser, v);
    if ((has("for") || has("user")) && RE2::PartialMatch(line, logs, &v)) Learned(Kind::kUser, v);
  }
  if (kinds_.Has(Kind::kSerial) && (has("serial") || has("asset"))) {
    static const RE2 json(R"re("(?:SerialNumber|AssetTag|PartSerialNumber|serial)"\s*:\s*"([^"\s]{4,64})")re");
    static const RE2 text(R"((?i)(?:serial(?:\s*number|\s*no\.?|num)?|asset\s*tag|SN)\s*[:=#]\s*([A-Za-z0-9][\w\-]{3,63}))");
    // The JSON form is tried first, and one serial number per line is taken.
    if (RE2::PartialMatch(line, json, &v) || RE2::PartialMatch(line, text, &v)) Learned(Kind::kSerial, v);
  }
  // Addresses in the replacement ranges are reserved as they are met.
  if (line.find("198.1") != std::string_view::npos || line.find("2001:") != std::string_view::npos ||
      line.find(":4b:56:") != std::string_view::npos || line.find(":4B:56:") != std::string_view::npos) {
    std::string ignored;
    // Returning false leaves the text alone; the scan serves just to find addresses, and its
    // output is thrown away. This runs whatever kinds are on, and must precede the first
    // replacement handed out, or that one could equal an address in the data.
    ScanAddresses(line, [&](const Found& f, std::string&) {
      if (f.type == Found::kIPv4) map_.ReserveIPv4(f.v4);
      if (f.type == Found::kIPv6) map_.ReserveIPv6(f.v6);
      if (f.type == Found::kMAC) map_.ReserveMAC(f.mac);
      return false;
    }, {}, ignored);
  }
  // A MAC address met in any spelling may stand elsewhere as bare digits.
  if (kinds_.Has(Kind::kMAC)) {
    std::string ignored;
    // A cheap test again: a MAC written with separators has one of these three.
    if (line.find(':') != std::string_view::npos || line.find('-') != std::string_view::npos ||
        line.find('.') != std::string_view::npos) {
      ScanAddresses(line, [&](const Found& f, std::string&) {
        if (f.type == Found::kMAC) macs_.insert(f.mac);
        return false;
      }, {}, ignored);
    }
  }
}

// Builds the automaton anew from all terms, as it cannot be extended. Learning everything first
// costs one build; mixing Learn and Line costs one after every new term.
void Masker::Rebuild() {
  matcher_ = std::make_unique<Matcher>(terms_);
  dirty_ = false;
}

// Keys are of the original values, not of replacements, so the counts tell how much distinct data
// was met.
void Masker::Count(Kind kind, uint64_t key) {
  // Most values repeat: the set is asked only for a key not met just before.
  uint64_t& last = last_[static_cast<size_t>(kind)];
  if (key == last) return;
  last = key;
  seen_[static_cast<size_t>(kind)].Insert(key);
}

std::array<size_t, kKindCount> Masker::Counts() const {
  std::array<size_t, kKindCount> out{};
  for (int k = 0; k < kKindCount; ++k) out[static_cast<size_t>(k)] = seen_[static_cast<size_t>(k)].size();
  return out;
}

// Finds the hits in one pass, then picks and replaces them. The caller must use the original line
// on false, since out then holds nothing of it.
bool Masker::MaskNames(std::string_view line, std::string& out) {
  if (dirty_) Rebuild();
  const Matcher& m = *matcher_;
  if (m.terms.empty()) return false;
  // Every term found whose ends are not inside a word; then the leftmost,
  // the longest at a place, none overlapping one taken.
  hits_.clear();
  const size_t classes = static_cast<size_t>(m.classes);
  int32_t s = 0;
  const size_t n = line.size();
  for (size_t i = 0; i < n;) {
    // At the root only a term's first byte leads anywhere.
    if (s == 0) {
      while (i < n && !m.first[static_cast<unsigned char>(line[i])]) ++i;
      if (i == n) break;
    }
    s = m.next[static_cast<size_t>(s) * classes + m.raw[static_cast<unsigned char>(line[i])]];
    ++i;
    if (!m.ends[static_cast<size_t>(s)]) continue;
    // The shorter terms are tried too, because the longest may touch a word where a shorter one
    // does not. A hit's end is i, one past its last byte.
    for (int id : m.out[static_cast<size_t>(s)]) {
      const auto& t = m.terms[static_cast<size_t>(id)];
      const size_t st = i - t.text.size();
      const auto first = static_cast<unsigned char>(t.text.front()), last = static_cast<unsigned char>(t.text.back());
      // "score-sw010" holds "core-sw01", but the "s" before it rejects the hit. A term that begins
      // with another kind of byte, as a Chinese name does, skips the test.
      if (WordByte(first) && st > 0 && WordByte(static_cast<unsigned char>(line[st - 1]))) continue;
      if (WordByte(last) && i < line.size() && WordByte(static_cast<unsigned char>(line[i]))) continue;
      hits_.push_back({st, i, t.kind, t.domain});
    }
  }
  if (hits_.empty()) return false;
  // Hits arrive ordered by their ends, while replacing needs them by start.
  std::sort(hits_.begin(), hits_.end(), [](const HitSpan& a, const HitSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  size_t done = 0;
  for (const HitSpan& h : hits_) {
    // In "core-sw01.hosp.local" the full name covers bytes 0 to 20 and comes first; the hits at 0
    // to 9 and 10 to 20 then start before done and are dropped.
    if (h.start < done) continue;
    out.append(line.substr(done, h.start - done));
    const std::string_view value = line.substr(h.start, h.end - h.start);
    // The value goes in as it is spelled in the line, which lets the map keep the first spelling
    // met for putting it back.
    out += h.domain ? map_.Domain(value) : map_.Name(h.kind, value);
    Count(h.kind, Hash(value));
    done = h.end;
  }
  out.append(line.substr(done));
  return true;
}

// Names go first and addresses are looked for in the result. A line end should be cut off
// beforehand.
void Masker::Line(std::string_view line, std::string& out) {
  const bool names = kinds_.Has(Kind::kHost) || kinds_.Has(Kind::kUser) || kinds_.Has(Kind::kCustomer) ||
                     kinds_.Has(Kind::kSerial) || kinds_.Has(Kind::kWords);
  std::string_view text = line;
  if (names) {
    // A buffer apart from out, because the address scan reads this text while it appends to out;
    // it must not change until the scan is over.
    scratch_.clear();
    if (MaskNames(line, scratch_)) text = scratch_;
  }
  if (!kinds_.Has(Kind::kIP) && !kinds_.Has(Kind::kMAC)) {
    out.append(text);
    return;
  }
  ScanAddresses(
      text,
      [&](const Found& f, std::string& to) {
        // True puts the text left in "to" in place of what was found; false keeps it as it stood,
        // which is how a single address kind can be on.
        switch (f.type) {
          case Found::kIPv4:
            if (!kinds_.Has(Kind::kIP)) return false;
            to = map_.IPv4(f.v4);
            // An address inside a name is written with dashes: 10-0-187-218 becomes 198-19-255-218
            // and not a dotted form that would break the name.
            if (f.sep != '.') std::replace(to.begin(), to.end(), '.', f.sep);
            Count(Kind::kIP, f.v4);
            return true;
          case Found::kIPv6:
            if (!kinds_.Has(Kind::kIP)) return false;
            to = FormatIPv6(map_.IPv6(f.v6));
            // IPv4 and IPv6 share one set of keys. The top bit keeps a hashed IPv6 address apart
            // from IPv4 keys, which fill just the lower 32 bits.
            Count(Kind::kIP, Hash(std::string_view(reinterpret_cast<const char*>(f.v6.data()), f.v6.size())) | 1ull << 63);
            return true;
          case Found::kMAC:
            if (!kinds_.Has(Kind::kMAC)) return false;
            // The found text serves as the pattern, so separators and letter case stay as they
            // were.
            to = FormatMACLike(map_.MAC(f.mac), f.text);
            Count(Kind::kMAC, f.mac);
            return true;
        }
        return false;
      },
      [&](uint64_t mac) { return macs_.contains(mac) || map_.KnownMAC(mac); }, out);
}

}  // namespace kestrov::mask

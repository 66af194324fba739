// A customer's replacements, how they are handed out, stored and undone.
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "mask/addr.h"
#include "mask/mask.h"
#include "secret/secret.h"

namespace kestrov::mask {

// The tables here and in the two methods below are indexed by the enum's value, so their order
// must follow Kind. These short names are also the keys of the stored map and the words ParseKinds
// accepts: renaming one makes FromJson refuse maps saved before.
std::string_view KindName(Kind k) {
  static constexpr std::string_view names[] = {"ip", "mac", "host", "user", "customer", "serial", "words"};
  return names[static_cast<int>(k)];
}

std::string_view KindText(Kind k) {
  static constexpr std::string_view names[] = {"IP 地址", "MAC 地址", "主机名和域名", "账号",
                                               "客户名称", "序列号和资产标签", "自定义词"};
  return names[static_cast<int>(k)];
}

std::string_view KindTextEN(Kind k) {
  static constexpr std::string_view names[] = {"IP addresses", "MAC addresses", "host and domain names", "accounts",
                                               "customer name", "serial numbers and asset tags", "listed words"};
  return names[static_cast<int>(k)];
}

// Every kind but serial numbers is on.
Kinds Kinds::Default() {
  Kinds k;
  for (int i = 0; i < kKindCount; ++i) k.Set(static_cast<Kind>(i), static_cast<Kind>(i) != Kind::kSerial);
  return k;
}

// Lists the chosen kinds in enum order, in the form ParseKinds reads back. With none chosen it
// gives an empty string, which ParseKinds refuses.
std::string Kinds::Names() const {
  std::vector<std::string> out;
  for (int i = 0; i < kKindCount; ++i)
    if (Has(static_cast<Kind>(i))) out.emplace_back(KindName(static_cast<Kind>(i)));
  return base::Join(out, ",");
}

// Case, surrounding blanks and empty parts don't matter: " IP,,host" gives ip and host. One
// unknown name fails the whole list, and so does a list that names nothing, so a caller never gets
// an empty set.
base::Result<Kinds> ParseKinds(std::string_view list) {
  Kinds k;
  for (std::string_view part : base::Split(list, ',')) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    bool found = false;
    for (int i = 0; i < kKindCount; ++i) {
      if (base::EqualFoldASCII(part, KindName(static_cast<Kind>(i)))) {
        k.Set(static_cast<Kind>(i));
        found = true;
      }
    }
    if (!found)
      return base::Errorf("不认识的脱敏类别 {}（可选 ip、mac、host、user、customer、serial、words）", base::Quote(part));
  }
  if (k.bits == 0) return base::Error::New("至少要选一个脱敏类别");
  return k;
}

// ---- handing out ----

std::string Map::NewName(Kind kind, const std::string& label) {
  // Each kind counts by itself. The widths are minimums: host-9999 is followed by host-10000,
  // which is why the pattern in Unmask takes four or more digits.
  Names& n = names_[static_cast<int>(kind)];
  switch (kind) {
    case Kind::kHost:
      return fmt::format("host-{:04d}", n.next++);
    case Kind::kUser:
      return fmt::format("user-{:02d}", n.next++);
    case Kind::kCustomer:
      return fmt::format("customer-{:02d}", n.next++);
    case Kind::kSerial:
      return fmt::format("serial-{:04d}", n.next++);
    case Kind::kWords:
      return fmt::format("word-{:02d}", n.next++);
    default:
      return label;
  }
}

// Looks a value up without regard to ASCII case and hands out a replacement the first time. The
// first spelling met is the one kept as the original, so after "Web1" and then "WEB1" both share
// one replacement and Unmask gives back "Web1".
const std::string& Map::Name(Kind kind, std::string_view value) {
  key_.assign(value);
  for (char& c : key_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  Names& n = names_[static_cast<int>(kind)];
  if (auto at = n.by_key.find(key_); at != n.by_key.end()) return at->second;
  // The recursive call below overwrites key_, so the key is copied before it can be lost.
  const std::string key = key_;
  std::string repl;
  if (kind == Kind::kHost && key.find('.') != std::string::npos) {
    // A fully qualified name: its host and its domain, each its own.
    const size_t dot = key.find('.');
    // The short name goes through the same table, so "web1" and "web1.corp.example" share their
    // host part: host-0001 and host-0001.domain-01.invalid. The part before the first dot has no
    // dot itself, so the recursion goes one level deep.
    const std::string host = Name(Kind::kHost, value.substr(0, dot));
    repl = host + "." + Domain(value.substr(dot + 1));
  } else {
    repl = NewName(kind, key);
  }
  // The full name gets its own entry too, beside those of its two parts, so Unmask can find it as
  // a whole.
  n.original.emplace(key, std::string(value));
  changed_ = true;
  return n.by_key.emplace(key, std::move(repl)).first->second;
}

// Everything after the host's first dot is one value: "corp.example" and "lab.corp.example" get
// unrelated numbers, and their nesting doesn't show. The top-level domain .invalid is reserved, so
// no replacement can be a real domain.
const std::string& Map::Domain(std::string_view value) {
  const std::string key = base::ToLowerASCII(value);
  if (auto d = domains_.by_key.find(key); d != domains_.by_key.end()) return d->second;
  domains_.original.emplace(key, std::string(value));
  changed_ = true;
  return domains_.by_key.emplace(key, fmt::format("domain-{:02d}.invalid", domains_.next++)).first->second;
}

std::string Map::IPv4(uint32_t addr) {
  const uint32_t net = addr >> 8;
  // Most addresses are of a few networks: a small cache before the map.
  Cached& c = cache4_[net & 255];
  // The slot is chosen by the third octet alone, so 10.1.2.x and 10.9.2.x compete for slot 2. The
  // full network must be compared, or one would get the other's replacement.
  if (c.valid && c.net == net) return FormatIPv4((c.repl << 8) | (addr & 0xff));
  auto at = net4_.find(net);
  if (at == net4_.end()) {
    // From the top of 198.18.0.0/15 down, past any /24 met in the data.
    uint32_t repl = 0;
    while (next_net4_ < 512) {
      // The range holds 512 networks, from 0xC613FF (198.19.255) down to 0xC61200 (198.18.0). The
      // counter moves on for a skipped candidate as well, so each is tried once.
      const uint32_t candidate = (0xC613FFu - next_net4_++);
      if (!used_net4_.contains(candidate)) {
        repl = candidate;
        break;
      }
    }
    // No candidate was left. The network is recorded with 0, so its addresses come out as 0.0.0.x,
    // as do those of each further new network, and exhausted_ keeps note of it.
    if (repl == 0) exhausted_ = true;
    used_net4_.insert(repl);
    at = net4_.emplace(net, repl).first;
    changed_ = true;
  }
  c = {true, net, at->second};
  return FormatIPv4((at->second << 8) | (addr & 0xff));
}

// Replaces the first 64 bits, the usual subnet, and keeps the interface identifier unless it
// carries a MAC address.
std::array<uint8_t, 16> Map::IPv6(const std::array<uint8_t, 16>& addr) {
  std::array<uint8_t, 8> net{};
  std::copy(addr.begin(), addr.begin() + 8, net.begin());
  auto at = net6_.find(net);
  if (at == net6_.end()) {
    std::array<uint8_t, 8> repl{};
    do {
      // The counter fills the third and fourth groups after 2001:db8, the documentation prefix: 5
      // gives 2001:db8:0:5::/64.
      const uint32_t n = ++next_net6_;
      repl = {0x20, 0x01, 0x0d, 0xb8, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    } while (used_net6_.contains(repl));
    used_net6_.insert(repl);
    at = net6_.emplace(net, repl).first;
    changed_ = true;
  }
  std::array<uint8_t, 16> out = addr;
  std::copy(at->second.begin(), at->second.end(), out.begin());
  // An interface identifier made from a MAC address (EUI-64) hides it too.
  if (addr[11] == 0xff && addr[12] == 0xfe) {
    uint64_t mac = 0;
    // Bytes 11 and 12 are the ff:fe filler between the two halves of the MAC address, so they are
    // left out here and stay as they are in the result.
    for (int i : {8, 9, 10, 13, 14, 15}) mac = (mac << 8) | addr[i];
    // EUI-64 inverts the universal/local bit of the first octet, so it is turned back before the
    // lookup and inverted again after. That way the address shares its replacement with the plain
    // MAC: 0211:22ff:fe33:4455 is 00:11:22:33:44:55, and with 02:4b:56:00:00:01 as its replacement
    // becomes 004b:56ff:fe00:1.
    mac ^= uint64_t{0x02} << 40;
    const uint64_t r = MAC(mac) ^ (uint64_t{0x02} << 40);
    const uint8_t b[6] = {static_cast<uint8_t>(r >> 40), static_cast<uint8_t>(r >> 32), static_cast<uint8_t>(r >> 24),
                          static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),  static_cast<uint8_t>(r)};
    out[8] = b[0];
    out[9] = b[1];
    out[10] = b[2];
    out[13] = b[3];
    out[14] = b[4];
    out[15] = b[5];
  }
  return out;
}

// Nothing of the original is kept, not even the vendor's prefix. The low 24 bits come from the
// counter, passing over values reserved or handed out before.
uint64_t Map::MAC(uint64_t mac) {
  auto at = macs_.find(mac);
  if (at != macs_.end()) return at->second;
  uint64_t repl = 0;
  do {
    // Locally administered, unicast: 02:4b:56:xx:xx:xx.
    repl = 0x024b56000000ull + (++next_mac_ & 0xffffff);
  } while (used_macs_.contains(repl));
  used_macs_.insert(repl);
  macs_.emplace(mac, repl);
  changed_ = true;
  return repl;
}

// Keeps a network that occurs in the data from being handed out for another one, which would make
// two networks look like one. It works only for what is handed out afterwards, so the data's
// addresses must be reserved before they are masked.
void Map::ReserveIPv4(uint32_t addr) {
  // Shifting by 17 compares the first 15 bits, so 198.18.x.x and 198.19.x.x both match. Other
  // addresses can't clash with a replacement and aren't stored.
  if ((addr >> 17) == (0xC612u >> 1)) used_net4_.insert(addr >> 8);
}

// Only 2001:db8::/32 matters, since IPv6 hands out nothing outside it.
void Map::ReserveIPv6(const std::array<uint8_t, 16>& addr) {
  if (addr[0] == 0x20 && addr[1] == 0x01 && addr[2] == 0x0d && addr[3] == 0xb8) {
    std::array<uint8_t, 8> net{};
    std::copy(addr.begin(), addr.begin() + 8, net.begin());
    used_net6_.insert(net);
  }
}

// The upper three octets are the prefix MAC gives its replacements; an address with another prefix
// can't clash.
void Map::ReserveMAC(uint64_t mac) {
  if ((mac >> 24) == 0x024b56) used_macs_.insert(mac);
}

// Counts entries, not addresses: a whole /24 is one, while a new fully qualified name adds up to
// three (itself, its host and its domain).
size_t Map::size() const {
  size_t n = net4_.size() + net6_.size() + macs_.size() + domains_.by_key.size();
  for (const Names& x : names_) n += x.by_key.size();
  return n;
}

// ---- undoing ----

std::string Map::Unmask(std::string_view text) const {
  // Reverse tables of every replacement.
  std::map<std::string, std::string> names;
  for (int k = 0; k < kKindCount; ++k)
    for (const auto& [key, repl] : names_[k].by_key) names.emplace(repl, names_[k].original.at(key));
  for (const auto& [key, repl] : domains_.by_key) names.emplace(repl, domains_.original.at(key));
  std::map<uint32_t, uint32_t> net4;
  for (const auto& [orig, repl] : net4_) net4.emplace(repl, orig);
  std::map<std::array<uint8_t, 8>, std::array<uint8_t, 8>> net6;
  for (const auto& [orig, repl] : net6_) net6.emplace(repl, orig);
  std::map<uint64_t, uint64_t> macs;
  for (const auto& [orig, repl] : macs_) macs.emplace(repl, orig);

  // A host takes its domain along when one follows, so a full name is looked up as one entry and
  // not as two. A bare host or domain still matches by itself.
  static const RE2 name(R"((host-\d{4,}(?:\.domain-\d{2,}\.invalid)?|domain-\d{2,}\.invalid|user-\d{2,}|customer-\d{2,}|serial-\d{4,}|word-\d{2,}))");
  std::string out;
  out.reserve(text.size());
  // Names first; then addresses in what that gives.
  re2::StringPiece in(text.data(), text.size());
  const char* done = text.data();
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, name, &m)) {
    // m points into text itself, so the stretch between the last match and this one can be copied
    // by pointer.
    out.append(done, m.data());
    auto at = names.find(std::string(m));
    out += at != names.end() ? at->second : std::string(m);
    done = m.data() + m.size();
  }
  out.append(done, text.data() + text.size());

  std::string result;
  result.reserve(out.size());
  // Returning false reports an address that has no entry, such as one in a network this map never
  // handed out.
  ScanAddresses(out, [&](const Found& f, std::string& to) {
    switch (f.type) {
      case Found::kIPv4: {
        auto at = net4.find(f.v4 >> 8);
        if (at == net4.end()) return false;
        to = FormatIPv4((at->second << 8) | (f.v4 & 0xff));
        return true;
      }
      case Found::kIPv6: {
        std::array<uint8_t, 8> net{};
        std::copy(f.v6.begin(), f.v6.begin() + 8, net.begin());
        auto at = net6.find(net);
        if (at == net6.end()) return false;
        std::array<uint8_t, 16> a = f.v6;
        std::copy(at->second.begin(), at->second.end(), a.begin());
        // Bytes 8 to 15 are still the masked ones here. The embedded MAC is undone as IPv6 made
        // it, with the same bit inverted before and after; if it isn't in the table, the
        // identifier stays and only the network is restored.
        if (a[11] == 0xff && a[12] == 0xfe) {
          uint64_t mac = 0;
          for (int i : {8, 9, 10, 13, 14, 15}) mac = (mac << 8) | a[i];
          mac ^= uint64_t{0x02} << 40;
          if (auto m2 = macs.find(mac); m2 != macs.end()) {
            const uint64_t r = m2->second ^ (uint64_t{0x02} << 40);
            a[8] = static_cast<uint8_t>(r >> 40);
            a[9] = static_cast<uint8_t>(r >> 32);
            a[10] = static_cast<uint8_t>(r >> 24);
            a[13] = static_cast<uint8_t>(r >> 16);
            a[14] = static_cast<uint8_t>(r >> 8);
            a[15] = static_cast<uint8_t>(r);
          }
        }
        to = FormatIPv6(a);
        return true;
      }
      case Found::kMAC: {
        auto at = macs.find(f.mac);
        if (at == macs.end()) return false;
        // The text found goes along as the pattern, so the original is written in the notation
        // used at that place.
        to = FormatMACLike(at->second, f.text);
        return true;
      }
    }
    return false;
  }, {}, result);
  return result;
}

// ---- stored ----

std::string Map::CSV() const {
  auto cell = [](std::string_view s) {
    std::string out = "\"";
    // A value that would start a formula in a spreadsheet stays text.
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) out += '\'';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    return out;
  };
  auto net24 = [](uint32_t net) { return fmt::format("{}.{}.{}.0/24", net >> 16, (net >> 8) & 0xff, net & 0xff); };
  std::string out = "kind,original,replacement\r\n";
  for (int k = 0; k < kKindCount; ++k)
    for (const auto& [key, repl] : names_[k].by_key)
      out += fmt::format("{},{},{}\r\n", KindName(static_cast<Kind>(k)), cell(names_[k].original.at(key)), cell(repl));
  for (const auto& [key, repl] : domains_.by_key)
    out += fmt::format("host,{},{}\r\n", cell(domains_.original.at(key)), cell(repl));
  for (const auto& [orig, repl] : net4_)
    out += fmt::format("ip,{},{}\r\n", net24(orig), net24(repl));
  for (const auto& [orig, repl] : net6_) {
    // The lower eight bytes stay zero, so the network prints as a prefix.
    std::array<uint8_t, 16> a{}, b{};
    std::copy(orig.begin(), orig.end(), a.begin());
    std::copy(repl.begin(), repl.end(), b.begin());
    out += fmt::format("ip,{}/64,{}/64\r\n", FormatIPv6(a), FormatIPv6(b));
  }
  for (const auto& [orig, repl] : macs_)
    out += fmt::format("mac,{},{}\r\n", FormatMACLike(orig, "00:00:00:00:00:00"), FormatMACLike(repl, "00:00:00:00:00:00"));
  return out;
}

// Every kind is written even when it has no values, because FromJson requires each one. The
// counters are stored too, so that a loaded map goes on numbering where this one stopped.
std::string Map::ToJson() const {
  base::OrderedJson j;
  j["schema"] = "kestrov.maskmap/1";
  base::OrderedJson names = base::OrderedJson::object();
  for (int k = 0; k < kKindCount; ++k) {
    base::OrderedJson list = base::OrderedJson::array();
    // Only the original spelling is stored; FromJson gets the key from it by lowercasing again.
    for (const auto& [key, repl] : names_[k].by_key) list.push_back({names_[k].original.at(key), repl});
    names[std::string(KindName(static_cast<Kind>(k)))] = {{"next", names_[k].next}, {"values", std::move(list)}};
  }
  base::OrderedJson domains = base::OrderedJson::array();
  for (const auto& [key, repl] : domains_.by_key) domains.push_back({domains_.original.at(key), repl});
  names["domain"] = {{"next", domains_.next}, {"values", std::move(domains)}};
  j["names"] = std::move(names);
  base::OrderedJson v4 = base::OrderedJson::array(), v6 = base::OrderedJson::array(), mac = base::OrderedJson::array();
  for (const auto& [o, r] : net4_) v4.push_back({o, r});
  for (const auto& [o, r] : net6_) v6.push_back({base::HexEncode(o), base::HexEncode(r)});
  for (const auto& [o, r] : macs_) mac.push_back({o, r});
  // The used list also holds networks that were merely reserved, which can't be worked out from
  // the values.
  j["net4"] = {{"next", next_net4_}, {"used", used_net4_}, {"values", std::move(v4)}};
  j["net6"] = {{"next", next_net6_}, {"values", std::move(v6)}};
  j["mac"] = {{"next", next_mac_}, {"values", std::move(mac)}};
  return j.dump();
}

namespace {

std::array<uint8_t, 8> Bytes8(const std::string& hex) {
  std::array<uint8_t, 8> out{};
  // Takes two digits a byte: "20010db800000005" gives 20 01 0d b8 00 00 00 05. Shorter text leaves
  // the remaining bytes zero. Text that isn't hexadecimal makes stoul throw, which FromJson
  // catches.
  for (size_t i = 0; i < 8 && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace

// Reads what ToJson writes, all or nothing: a missing key or a value of the wrong type ends in the
// catch below, and no half-filled map is returned. A kind added to the enum is such a missing key
// in maps stored earlier.
base::Result<Map> Map::FromJson(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object() || base::StringOr(*parsed, "schema") != "kestrov.maskmap/1")
    return base::Error::New("脱敏对照表已损坏");
  Map m;
  try {
    const base::Json& j = *parsed;
    for (int k = 0; k < kKindCount; ++k) {
      const base::Json& n = j.at("names").at(std::string(KindName(static_cast<Kind>(k))));
      m.names_[k].next = n.at("next").get<int>();
      for (const auto& v : n.at("values")) {
        const std::string orig = v.at(0).get<std::string>();
        m.names_[k].by_key.emplace(base::ToLowerASCII(orig), v.at(1).get<std::string>());
        m.names_[k].original.emplace(base::ToLowerASCII(orig), orig);
      }
    }
    const base::Json& d = j.at("names").at("domain");
    m.domains_.next = d.at("next").get<int>();
    for (const auto& v : d.at("values")) {
      const std::string orig = v.at(0).get<std::string>();
      m.domains_.by_key.emplace(base::ToLowerASCII(orig), v.at(1).get<std::string>());
      m.domains_.original.emplace(base::ToLowerASCII(orig), orig);
    }
    m.next_net4_ = j.at("net4").at("next").get<uint32_t>();
    for (const auto& u : j.at("net4").at("used")) m.used_net4_.insert(u.get<uint32_t>());
    for (const auto& v : j.at("net4").at("values")) m.net4_.emplace(v.at(0).get<uint32_t>(), v.at(1).get<uint32_t>());
    m.next_net6_ = j.at("net6").at("next").get<uint32_t>();
    for (const auto& v : j.at("net6").at("values")) {
      m.net6_.emplace(Bytes8(v.at(0).get<std::string>()), Bytes8(v.at(1).get<std::string>()));
      m.used_net6_.insert(Bytes8(v.at(1).get<std::string>()));
    }
    m.next_mac_ = j.at("mac").at("next").get<uint64_t>();
    for (const auto& v : j.at("mac").at("values")) {
      m.macs_.emplace(v.at(0).get<uint64_t>(), v.at(1).get<uint64_t>());
      m.used_macs_.insert(v.at(1).get<uint64_t>());
    }
  } catch (const std::exception&) {
    return base::Error::New("脱敏对照表已损坏");
  }
  return m;
}

namespace {

// The name comes from a hash of the customer's name, so characters that a path can't hold do no
// harm and the folder doesn't show who the customers are. The exact bytes count: another spelling
// is another map.
std::string MapPath(const std::string& data_dir, std::string_view customer) {
  return base::JoinPath(base::JoinPath(data_dir, "masking"), base::Sha256Hex(customer).substr(0, 32) + ".map");
}

}  // namespace

base::Result<Map> LoadMap(const std::string& data_dir, std::string_view customer) {
  const std::string path = MapPath(data_dir, customer);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // Only a file that can't be found either counts as "no map yet". Starting empty when a map
    // exists but can't be read would hand out new replacements, and the next SaveMap would
    // overwrite the old ones.
    if (!base::StatPath(path).ok()) return Map();
    return base::Errorf("读不出客户的脱敏对照表：{}", text.error());
  }
  // SaveMap ends the file with a newline, which isn't part of the sealed text and must go first.
  auto opened = secret::NewBox()->Open(base::TrimSpace(*text));
  if (!opened.ok()) return base::Error::New("无法解密客户的脱敏对照表（它只能在保存它的这台电脑、这个用户下打开）");
  return Map::FromJson(*opened);
}

// The map holds the originals, so it is sealed before it touches the disk, and folder and file are
// for their owner alone.
base::Error SaveMap(const std::string& data_dir, std::string_view customer, const Map& map) {
  const std::string dir = base::JoinPath(data_dir, "masking");
  TRY(base::MkdirAll(dir, 0700));
  auto sealed = secret::NewBox()->Seal(map.ToJson());
  if (!sealed.ok()) return sealed.error();
  const std::string path = MapPath(data_dir, customer);
  const std::string part = path + ".part";
  // Written beside the target and then put in its place: if the writing fails, the previous map is
  // still there whole.
  TRY(base::WriteFileMode(part, *sealed + "\n", 0600));
  return base::AtomicReplace(part, path);
}

}  // namespace kestrov::mask

// Masking (脱敏) of what identifies a customer in collected data: addresses,
// MAC addresses, host and domain names, accounts, the customer's name,
// serial numbers and words the user lists. Each value gets a replacement
// that cannot be mistaken for real data (198.18.0.0/15, 2001:db8::/32,
// locally administered MACs, "host-0007", "domain-03.invalid", "user-02",
// "customer-01"), the same one in every file, archive and run for that
// customer: the customer's map keeps them, sealed, in the data folder and
// never in a masked copy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace kestrov::mask {

enum class Kind : int { kIP = 0, kMAC, kHost, kUser, kCustomer, kSerial, kWords };
inline constexpr int kKindCount = 7;

// "ip", "mac", "host", "user", "customer", "serial", "words".
std::string_view KindName(Kind k);
// "IP 地址", "MAC 地址", …
std::string_view KindText(Kind k);
std::string_view KindTextEN(Kind k);

struct Kinds {
  unsigned bits = 0;
  bool Has(Kind k) const { return (bits >> static_cast<int>(k)) & 1u; }
  void Set(Kind k, bool on = true) {
    const unsigned b = 1u << static_cast<int>(k);
    bits = on ? (bits | b) : (bits & ~b);
  }
  // Every kind but serial numbers (the vendor needs them for warranty).
  static Kinds Default();
  // "ip,mac,host,user,customer,words".
  std::string Names() const;
};
// "ip,mac,host" → those kinds; a word it does not know is an error.
base::Result<Kinds> ParseKinds(std::string_view list);

// The replacements of one customer. Names are matched in any letter case.
class Map {
 public:
  // The replacement of a name of this kind (kHost takes host names and
  // fully qualified names alike), a new one when the value is new.
  const std::string& Name(Kind kind, std::string_view value);
  // A domain name: "domain-03.invalid".
  const std::string& Domain(std::string_view value);
  std::string IPv4(uint32_t addr);
  // addr: 16 bytes.
  std::array<uint8_t, 16> IPv6(const std::array<uint8_t, 16>& addr);
  uint64_t MAC(uint64_t mac);

  // A value met in the data: no replacement handed out later equals it.
  void ReserveIPv4(uint32_t addr);
  void ReserveIPv6(const std::array<uint8_t, 16>& addr);
  void ReserveMAC(uint64_t mac);
  bool KnownMAC(uint64_t mac) const { return macs_.contains(mac); }

  // The text with every replacement this map handed out put back.
  std::string Unmask(std::string_view text) const;

  // kind,original,replacement lines with a header, for the user.
  std::string CSV() const;
  std::string ToJson() const;
  static base::Result<Map> FromJson(std::string_view text);
  bool changed() const { return changed_; }
  size_t size() const;
  // More /24 networks than 198.18.0.0/15 holds were asked for.
  bool exhausted() const { return exhausted_; }

 private:
  struct Names {
    std::map<std::string, std::string> by_key;  // folded original → replacement
    std::map<std::string, std::string> original;  // folded original → first spelling met
    int next = 1;
  };
  std::string NewName(Kind kind, const std::string& label);
  Names names_[kKindCount];
  Names domains_;
  std::map<uint32_t, uint32_t> net4_;  // original /24 → replacement /24 (address >> 8)
  std::set<uint32_t> used_net4_;       // replacement /24s handed out or met in the data
  uint32_t next_net4_ = 0;
  std::map<std::array<uint8_t, 8>, std::array<uint8_t, 8>> net6_;  // /64 → /64
  std::set<std::array<uint8_t, 8>> used_net6_;
  uint32_t next_net6_ = 0;
  std::map<uint64_t, uint64_t> macs_;  // original → replacement
  std::set<uint64_t> used_macs_;
  uint64_t next_mac_ = 0;
  bool changed_ = false;
  bool exhausted_ = false;
  std::string key_;  // scratch for folding a name
  struct Cached {
    bool valid = false;
    uint32_t net = 0, repl = 0;
  };
  std::array<Cached, 256> cache4_{};
};

// The stored map of a customer: "<data>/masking/<digest of the name>.map",
// sealed as the passwords are. A customer without one gets a new map.
base::Result<Map> LoadMap(const std::string& data_dir, std::string_view customer);
base::Error SaveMap(const std::string& data_dir, std::string_view customer, const Map& map);

// Masks text a line at a time. Values known beforehand (the library, the
// device's identity) and the names and accounts the data itself defines
// (Learn, a first reading) are masked wherever they stand; addresses and
// MAC addresses are found by their form.
class Masker {
 public:
  Masker(Map& map, Kinds kinds);
  ~Masker();
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  void AddKnown(Kind kind, std::string_view value);
  // A domain name of the customer's (masked as a host name is).
  void AddDomain(std::string_view value);
  // A line read before masking: hostname and sysname lines, prompts,
  // HostName and UserName members, FQDNs, accounts of configurations and
  // logs.
  void Learn(std::string_view line);
  // Appends the masked line (without its line end) to out.
  void Line(std::string_view line, std::string& out);
  // Distinct values masked, by kind.
  std::array<size_t, kKindCount> Counts() const;
  Kinds kinds() const { return kinds_; }

 private:
  struct Matcher;
  void Learned(Kind kind, std::string_view value);
  void Rebuild();
  // Appends the line with names masked; false (nothing appended) when it
  // holds none.
  bool MaskNames(std::string_view line, std::string& out);
  void Count(Kind kind, uint64_t key);

  Map& map_;
  Kinds kinds_;
  struct TermKind {
    Kind kind;
    bool domain = false;
  };
  std::map<std::string, TermKind> terms_;  // folded term → what it is
  std::unique_ptr<Matcher> matcher_;
  bool dirty_ = true;
  // Distinct keys of values met: open addressing, linear probing.
  class KeySet {
   public:
    void Insert(uint64_t key) {
      key |= 1;  // 0 marks an empty slot
      if ((size_ + 1) * 2 > slots_.size()) Grow();
      size_t i = Mix(key) & (slots_.size() - 1);
      while (slots_[i] != 0) {
        if (slots_[i] == key) return;
        i = (i + 1) & (slots_.size() - 1);
      }
      slots_[i] = key;
      ++size_;
    }
    size_t size() const { return size_; }

   private:
    static size_t Mix(uint64_t k) { return static_cast<size_t>((k ^ (k >> 29)) * 0xbf58476d1ce4e5b9ull >> 17); }
    void Grow() {
      std::vector<uint64_t> old(slots_.empty() ? 64 : slots_.size() * 2, 0);
      old.swap(slots_);
      size_ = 0;
      for (uint64_t k : old)
        if (k != 0) Insert(k);
    }
    std::vector<uint64_t> slots_;
    size_t size_ = 0;
  };
  std::array<KeySet, kKindCount> seen_;
  std::array<uint64_t, kKindCount> last_{};
  std::unordered_set<uint64_t> macs_;  // MAC addresses met in the data
  struct HitSpan {
    size_t start, end;
    Kind kind;
    bool domain;
  };
  std::vector<HitSpan> hits_;
  std::string scratch_;
};

// Well-known system accounts that stay as they are.
bool SystemAccount(std::string_view name);

}  // namespace kestrov::mask

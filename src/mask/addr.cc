/*
 * Finds IPv4, IPv6 and MAC addresses in a line of text, offers them to a callback and writes the
 * line out with the replacements it chose; the formatters turn values back into text.
 * ScanAddresses walks from left to right and, where a token may start, tries dashed IPv4, the MAC
 * forms, dotted IPv4, IPv6 and last twelve bare hex digits. The matchers look at the front of a
 * view and return the length they took, 0 for no match, and the scan moves on by that length. One
 * table of byte classes decides for them what is a digit and where a word ends.
 */
#include "mask/addr.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrov::mask {

namespace {

// Byte classes, one table lookup a byte.
enum : uint8_t { kDigit = 1, kHexLetter = 2, kLetter = 4, kOther = 8 };
// The order of the loops matters, as each assigns and does not add bits: the hex letters must come
// after the two letter ranges, or they would lose kHexLetter. An underscore counts as a letter, so
// "firmware_version" is one word.
struct Table {
  uint8_t c[256] = {};
  Table() {
    for (int i = 0; i < 256; ++i) c[i] = kOther;
    for (int i = '0'; i <= '9'; ++i) c[i] = kDigit;
    for (int i = 'a'; i <= 'z'; ++i) c[i] = kLetter;
    for (int i = 'A'; i <= 'Z'; ++i) c[i] = kLetter;
    for (int i : {'a', 'b', 'c', 'd', 'e', 'f', 'A', 'B', 'C', 'D', 'E', 'F'}) c[i] = kLetter | kHexLetter;
    c[static_cast<uint8_t>('_')] = kLetter;
  }
};
const Table kTable;

// The cast keeps a byte above 0x7f from becoming a negative index where char is signed. Such bytes
// are kOther, so an address right beside non-ASCII text still has a word boundary there.
inline uint8_t Class(char ch) { return kTable.c[static_cast<uint8_t>(ch)]; }
inline bool IsDigit(char ch) { return Class(ch) & kDigit; }
inline bool IsHex(char ch) { return Class(ch) & (kDigit | kHexLetter); }
inline bool IsWord(char ch) { return Class(ch) & (kDigit | kLetter); }
// Only for characters that IsHex accepts; others fall through to the last line and give a
// meaningless number.
inline int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return ch - 'A' + 10;
}

// Dotted numbers after one of these words are versions, not addresses.
bool VersionWord(std::string_view line, size_t start) {
  size_t i = start;
  int skipped = 0;
  while (i > 0 && skipped < 4) {
    const char c = line[i - 1];
    if (c == ' ' || c == '\t' || c == ':' || c == '=' || c == '"' || c == '\'' || c == '(' || c == '[' || c == ',') {
      --i;
      ++skipped;
    } else {
      break;
    }
  }
  size_t end = i;
  while (i > 0 && (Class(line[i - 1]) & kLetter)) --i;
  if (i == end || end - i > 40) return false;
  const std::string_view word = line.substr(i, end - i);
  static constexpr std::string_view words[] = {"version", "ver",    "firmware", "fw",      "bios",    "build",
                                               "release", "rev",    "revision", "driver",  "kernel",  "rom",
                                               "software", "image", "package",  "pkg",     "patch",   "cpld",
                                               "fpga",    "uboot",  "bootloader", "v",     "sp",      "hotfix"};
  for (std::string_view w : words) {
    if (word.size() < w.size()) continue;
    const std::string_view tail = word.substr(word.size() - w.size());
    bool same = true;
    // Setting bit 0x20 lowers an ASCII letter, so the entries in words must be in lower case. An
    // underscore becomes 0x7f, which equals no letter.
    for (size_t k = 0; k < w.size() && same; ++k) same = (tail[k] | 0x20) == w[k];
    if (!same) continue;
    // The whole word, or its last part: "BiosVersion", "firmware_version"
    // (not "from", which only ends like "rom").
    if (word.size() == w.size()) return true;
    const char before = word[word.size() - w.size() - 1];
    if (before == '_' || (tail[0] >= 'A' && tail[0] <= 'Z' && before >= 'a' && before <= 'z')) return true;
  }
  return false;
}

bool SpecialIPv4(uint32_t a) {
  const uint32_t first = a >> 24;
  if (first == 0 || first == 127 || first >= 224) return true;  // this network, loopback, multicast, reserved, broadcast
  if ((a >> 16) == 0xA9FE) return true;                          // link-local
  // A netmask: ones, then zeros; from 255 on (128.0.0.0 and such are too
  // rare as masks to tell them from addresses).
  if (first == 255) {
    const uint32_t inv = ~a;
    if ((inv & (inv + 1)) == 0) return true;
  }
  return false;
}

bool SpecialIPv6(const std::array<uint8_t, 16>& a) {
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
  if (zero && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  // Only the top two bits of the second byte count, so the range runs from fe80 to febf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (a[0] == 0xff) return true;                            // multicast
  return false;
}

// A dotted or dashed IPv4 address at s[0]: its length, 0 when none.
size_t IPv4At(std::string_view s, char sep, uint32_t& out) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != sep) return 0;
      ++i;
    }
    size_t start = i;
    unsigned octet = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 4) octet = octet * 10 + static_cast<unsigned>(s[i++] - '0');
    const size_t n = i - start;
    // The digit loop reads up to four digits, so that "1234" is seen as too long instead of being
    // cut to "123". A leading zero is refused, a lone "0" is not.
    if (n == 0 || n > 3 || octet > 255 || (n > 1 && s[start] == '0')) return 0;
    value = (value << 8) | octet;
  }
  // Part of a longer run of numbers (an OID, a version of five parts).
  if (i < s.size() && (IsWord(s[i]) || (s[i] == sep && i + 1 < s.size() && IsDigit(s[i + 1])))) return 0;
  // Written only on a match, so a caller's value is untouched after a 0. "10.1.2.3." matches with
  // the full stop left outside, while "10.1.2.3.4" was refused above.
  out = value;
  return i;
}

// Checks the bounds itself, so callers may ask for groups past the end. The result is digits or 0,
// which serves as a yes or no too.
size_t HexGroup(std::string_view s, size_t i, int digits) {
  for (int k = 0; k < digits; ++k)
    if (i + k >= s.size() || !IsHex(s[i + k])) return 0;
  return static_cast<size_t>(digits);
}

// A MAC address at s[0] in one of the spellings devices use.
size_t MACAt(std::string_view s, uint64_t& out) {
  // Separators are skipped, so both spellings give the same 48-bit number.
  auto value = [&](size_t len) {
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i)
      if (IsHex(s[i])) v = (v << 4) | static_cast<uint64_t>(HexValue(s[i]));
    return v;
  };
  // Refuses a MAC that is only the front of something longer: in "aa:bb:cc:dd:ee:ff:00" the same
  // separator and another hex digit follow. A colon followed by a space is fine.
  auto ends = [&](size_t len, char sep) {
    if (len == s.size()) return true;
    if (IsWord(s[len])) return false;
    return !(s[len] == sep && len + 1 < s.size() && IsHex(s[len + 1]));
  };
  // aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff
  if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    // Group g starts at 3 * g and its separator is at 3 * g + 2; the last group has none, which
    // makes 6 * 2 + 5 = 17 characters. The first separator must be repeated throughout.
    const char sep = s[2];
    bool ok = true;
    for (int g = 0; g < 6 && ok; ++g) {
      ok = HexGroup(s, static_cast<size_t>(g) * 3, 2) == 2 && (g == 5 || s[static_cast<size_t>(g) * 3 + 2] == sep);
    }
    if (ok && ends(17, sep)) {
      out = value(17);
      return 17;
    }
  }
  // aabb.ccdd.eeff, aabb-ccdd-eeff
  if (s.size() >= 14 && (s[4] == '.' || s[4] == '-')) {
    const char sep = s[4];
    if (HexGroup(s, 0, 4) && HexGroup(s, 5, 4) && s[9] == sep && HexGroup(s, 10, 4) && ends(14, sep)) {
      out = value(14);
      return 14;
    }
  }
  return 0;
}

// An IPv6 address at s[0]; its length, 0 when none.
size_t IPv6At(std::string_view s, std::array<uint8_t, 16>& out) {
  // 45 characters is the longest spelling: six groups of four digits with their colons make 30,
  // and a dotted IPv4 tail adds up to 15.
  size_t n = 0;
  while (n < s.size() && n < 45 && (IsHex(s[n]) || s[n] == ':' || s[n] == '.')) ++n;
  // A sentence's full stop or colon after it is not part of it.
  while (n > 0 && (s[n - 1] == '.' || (s[n - 1] == ':' && !(n >= 2 && s[n - 2] == ':')))) --n;
  if (n < 3) return 0;
  if (n < s.size() && IsWord(s[n])) return 0;
  std::string_view cand = s.substr(0, n);
  if (std::count(cand.begin(), cand.end(), ':') < 2) return 0;
  int hex = 0;
  for (char c : cand) hex += IsHex(c) ? 1 : 0;
  // Short runs such as "a::b" are more likely code than addresses. "::1" is let through so that
  // the scan knows it as loopback and steps over it whole.
  if (hex < 4 && cand != "::1") return 0;
  if (!ParseIPv6(cand, out)) return 0;
  return n;
}

}  // namespace

// IPv4At gives 0 for no match, which would equal the size of an empty string; hence the second
// test.
bool ParseIPv4(std::string_view s, uint32_t& out) { return IPv4At(s, '.', out) == s.size() && !s.empty(); }

bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  // groups holds the numbers as written, count how many there are, and gap how many came before
  // "::", or -1 without one. For "2001:db8::5" count is 3 and gap is 2, so one group goes to the
  // end and five zero groups lie between.
  std::array<uint16_t, 8> groups{};
  int count = 0, gap = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (s.size() == 2) {
      out = {};
      return true;
    }
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    // An IPv4 address as the last 32 bits.
    if (s.find('.', i) != std::string_view::npos && s.find(':', i) == std::string_view::npos) {
      uint32_t v4 = 0;
      if (count > 6 || !ParseIPv4(s.substr(i), v4)) return false;
      groups[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4 >> 16);
      groups[static_cast<size_t>(count++)] = static_cast<uint16_t>(v4);
      i = s.size();
      break;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && IsHex(s[i]) && i - start < 5) v = (v << 4) | static_cast<unsigned>(HexValue(s[i++]));
    // The loop reads up to five digits so that a group of five fails here. The count test keeps
    // the write below inside the array.
    if (i == start || i - start > 4 || count >= 8) return false;
    groups[static_cast<size_t>(count++)] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the number of zeros on each side open. An address may end in
      // "::", but not in a single colon.
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  if (gap < 0 && count != 8) return false;
  // "::" must stand for at least one zero group, so at most seven can be written out.
  if (gap >= 0 && count > 7) return false;
  std::array<uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[static_cast<size_t>(k)] = groups[static_cast<size_t>(k)];
    for (int k = 0; k < tail; ++k) full[static_cast<size_t>(8 - tail + k)] = groups[static_cast<size_t>(gap + k)];
  }
  for (size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k]);
  }
  return true;
}

std::string FormatIPv4(uint32_t a, char sep) {
  // Four octets of three digits and three separators make 15 characters. No terminator is written;
  // the length goes to the string.
  char buf[16];
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (a >> shift) & 0xff;
    if (octet >= 100) buf[n++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) buf[n++] = static_cast<char>('0' + octet / 10 % 10);
    buf[n++] = static_cast<char>('0' + octet % 10);
    if (shift > 0) buf[n++] = sep;
  }
  return std::string(buf, n);
}

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a single zero group is
    // written as "0": 2001:db8:0:1:0:0:0:5 becomes "2001:db8:0:1::5".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, as the loop adds one itself. The colon test below then sees the
      // "::" and adds no third colon.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string FormatMACLike(uint64_t mac, std::string_view sample) {
  bool upper = false;
  // One capital from A to F makes all letters capitals; a sample of digits alone gives lower case.
  for (char c : sample) upper = upper || (c >= 'A' && c <= 'F');
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char hex[12];
  // Filled from the last digit back, so leading zeros are kept and bits above the lower 48 are
  // dropped.
  for (int i = 11; i >= 0; --i, mac >>= 4) hex[i] = digits[mac & 15];
  std::string out;
  if (sample.size() == 17) {
    for (int i = 0; i < 6; ++i) {
      if (i > 0) out += sample[2];
      out.append(hex + 2 * i, 2);
    }
  } else if (sample.size() == 14) {
    for (int i = 0; i < 3; ++i) {
      if (i > 0) out += sample[4];
      out.append(hex + 4 * i, 4);
    }
  } else {
    out.assign(hex, 12);
  }
  return out;
}

void ScanAddresses(std::string_view line, const std::function<bool(const Found&, std::string& to)>& replace,
                   const std::function<bool(uint64_t)>& bare_mac, std::string& out) {
  // done is the first byte not yet copied to out, i the place being looked at. Text is copied only
  // when a replacement is made and at the end, so a value that is passed over or declined comes
  // out as it was.
  size_t done = 0, i = 0;
  // Not cleared between calls, so replace must set it whole when it returns true.
  std::string to;
  const size_t n = line.size();
  // The value found at i, len bytes long: replaced when replace says so.
  auto offer = [&](Found& f, size_t len) {
    // A view into line, good only as long as the caller's text is.
    f.text = line.substr(i, len);
    if (replace(f, to)) {
      out.append(line.substr(done, i - done));
      out += to;
      done = i + len;
    }
    i += len;
  };
  while (i < n) {
    const char c = line[i];
    const uint8_t cls = Class(c);
    if (!(cls & (kDigit | kHexLetter)) && c != ':') {
      ++i;
      continue;
    }
    const char prev = i > 0 ? line[i - 1] : ' ';
    const std::string_view rest = line.substr(i);
    // "10-0-187-218", alone or inside a name ("ip-10-0-187-218").
    if ((cls & kDigit) && !IsWord(prev)) {
      uint32_t v4 = 0;
      const size_t len = IPv4At(rest, '-', v4);
      if (len > 0) {
        Found f;
        f.type = Found::kIPv4;
        f.v4 = v4;
        f.sep = '-';
        // Stepping over the full length keeps the parts of a special address from being tried
        // again as starts.
        if (SpecialIPv4(v4)) {
          i += len;
        } else {
          offer(f, len);
        }
        continue;
      }
    }
    // Only at the start of a token: a letter or digit before it makes it
    // part of a word, as does a dotted or colon run before it.
    if (IsWord(prev) || (prev == '.' && i >= 2 && IsWord(line[i - 2])) || (prev == ':' && i >= 2 && IsHex(line[i - 2]))) {
      ++i;
      while (i < n && IsWord(line[i])) ++i;
      continue;
    }
    Found f;
    size_t len = 0;
    uint64_t mac = 0;
    if ((cls & (kDigit | kHexLetter)) && (len = MACAt(rest, mac)) > 0) {
      // All zeros and all ones (broadcast) name no device and stay as written.
      if (mac == 0 || mac == 0xffffffffffffull) {
        i += len;
        continue;
      }
      f.type = Found::kMAC;
      f.mac = mac;
    } else if ((cls & kDigit) && (len = IPv4At(rest, '.', f.v4)) > 0) {
      if (SpecialIPv4(f.v4) || VersionWord(line, i)) {
        i += len;
        continue;
      }
      f.type = Found::kIPv4;
    } else if ((len = IPv6At(rest, f.v6)) > 0) {
      if (SpecialIPv6(f.v6)) {
        i += len;
        continue;
      }
      f.type = Found::kIPv6;
    } else if (cls & (kDigit | kHexLetter)) {
      // Twelve hex digits alone: a MAC address only when known as one.
      size_t k = 0;
      while (k < rest.size() && IsWord(rest[k])) ++k;
      // The count covers the whole word, so twelve hex digits at the front of a longer serial
      // number do not qualify. Without bare_mac no bare run is taken.
      if (k == 12 && bare_mac) {
        uint64_t v = 0;
        bool hex = true;
        for (size_t m = 0; m < 12; ++m) {
          hex = hex && IsHex(rest[m]);
          if (hex) v = (v << 4) | static_cast<uint64_t>(HexValue(rest[m]));
        }
        if (hex && bare_mac(v)) {
          f.type = Found::kMAC;
          f.mac = v;
          len = 12;
        }
      }
      if (len == 0) {
        // Goes past the whole word, so that no later part of it is tried.
        i += std::max<size_t>(k, 1);
        continue;
      }
    } else {
      ++i;
      continue;
    }
    offer(f, len);
  }
  out.append(line.substr(done));
}

}  // namespace kestrov::mask

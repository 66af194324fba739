/*
 * Checks masking from end to end: lines go through AddKnown or Learn, then Line, and the output is
 * compared with exact text, so the numbers the map hands out are pinned as well as what is left
 * alone. Replacements are given in order of first meeting, which makes the order of lines part of
 * the expectation. The small tests start from an empty Map. The last one runs recorded device
 * output through one shared map and lets a Python script compare originals and copies.
 */
#include "mask/mask.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "mask/addr.h"
#include "testing/linux_tools.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::mask {
namespace {

// Line appends to its output, so a fresh string per call keeps one result from running into the
// next.
std::string Masked(Masker& m, std::string_view line) {
  std::string out;
  m.Line(line, out);
  return out;
}

// What is masked in a line and what is left as it is.
TEST(MaskLineTest, Table) {
  struct Case {
    std::string in, out;
  };
  // One map and one masker serve the whole table, so a row depends on those above it: 10.0.187 is
  // the first /24 met and gets 198.19.255, 172.16.5 gets 198.19.254 and 8.8.8 gets 198.19.253.
  // Inserting a row with a new network shifts the numbers after it.
  Map map;
  Masker m(map, Kinds::Default());
  // This name has no ASCII letters or digits, so it needs no space around it to be found, as after
  // the full-width colon in its row.
  m.AddKnown(Kind::kCustomer, "某某市人民医院");
  m.AddKnown(Kind::kHost, "core-sw01");
  m.AddKnown(Kind::kUser, "zhangwei");
  const std::vector<Case> cases = {
      // Addresses, with and without prefix length; one /24 stays one /24.
      {"ip address 10.0.187.218 255.255.255.0", "ip address 198.19.255.218 255.255.255.0"},
      {"route 10.0.187.0/24 via 10.0.187.1", "route 198.19.255.0/24 via 198.19.255.1"},
      {"peer 172.16.5.9, public 8.8.8.8", "peer 198.19.254.9, public 198.19.253.8"},
      // Special addresses stay.
      {"0.0.0.0 127.0.0.1 255.255.255.255 169.254.1.1 224.0.0.5 0.0.0.255",
       "0.0.0.0 127.0.0.1 255.255.255.255 169.254.1.1 224.0.0.5 0.0.0.255"},
      // Not addresses: versions, OIDs, dates, times, interface names.
      {"Version 15.2.4.5 (fc1), firmware: 2.10.3.4, v1.2.3.4", "Version 15.2.4.5 (fc1), firmware: 2.10.3.4, v1.2.3.4"},
      {"\"FirmwareVersion\": \"4.40.10.0\"", "\"FirmwareVersion\": \"4.40.10.0\""},
      // A word that only ends like a version word is none ("from", not "rom").
      {"Accepted publickey for ops from 10.0.187.9 port 22, bios_version 1.2.3.4",
       "Accepted publickey for ops from 198.19.255.9 port 22, bios_version 1.2.3.4"},
      {"oid 1.3.6.1.4.1.2011.5.25 at 2026-12-18 10:20:30.123 on Gi1/0/1 and 10GE1/0/1",
       "oid 1.3.6.1.4.1.2011.5.25 at 2026-12-18 10:20:30.123 on Gi1/0/1 and 10GE1/0/1"},
      // Dashes, inside a name.
      {"ip-10-0-187-218.ec2.internal", "ip-198-19-255-218.ec2.internal"},
      // IPv6: the /64 is replaced, link-local and loopback stay.
      {"ipv6 address 2408:8207:1851:9a0::1/64 fe80::1 ::1", "ipv6 address 2001:db8:0:1::1/64 fe80::1 ::1"},
      // MACs in each spelling keep their spelling.
      {"aa:bb:cc:dd:ee:01 AA-BB-CC-DD-EE-01 aabb.ccdd.ee01 aabb-ccdd-ee01",
       "02:4b:56:00:00:01 02-4B-56-00-00-01 024b.5600.0001 024b-5600-0001"},
      // The bare digits of a MAC met before.
      {"DESKTOP-AABBCCDDEE01 uuid 4c4c4544-0042-aabbccddee01", "DESKTOP-024B56000001 uuid 4c4c4544-0042-024b56000001"},
      {"ff:ff:ff:ff:ff:ff 00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff 00:00:00:00:00:00"},
      // Names in any case, not inside longer words; accounts but not system ones.
      {"CORE-SW01#show run | core-sw01.hosp.local", "host-0001#show run | host-0001.domain-01.invalid"},
      {"score-sw010 core-sw01x", "score-sw010 core-sw01x"},
      {"username zhangwei privilege 15, root and admin logged in", "username user-01 privilege 15, root and admin logged in"},
      {"客户：某某市人民医院 机房", "客户：customer-01 机房"},
      {"Time 12:30:45, ratio 3:4, std::string", "Time 12:30:45, ratio 3:4, std::string"},
  };
  // The full name adds itself and hosp.local; core-sw01 is there already. Where two hits start at
  // the same place the longer wins, so the full name is replaced in one piece.
  m.AddKnown(Kind::kHost, "core-sw01.hosp.local");
  // Puts the address in the masker's own set of met MACs, one of the two places asked before bare
  // hex digits are taken for a MAC.
  m.Learn("aa:bb:cc:dd:ee:01");
  for (const auto& c : cases) EXPECT_EQ(Masked(m, c.in), c.out) << c.in;
  EXPECT_EQ(map.Unmask("host-0001.domain-01.invalid at 198.19.255.218, user-01, customer-01, 02:4b:56:00:00:01"),
            "core-sw01.hosp.local at 10.0.187.218, zhangwei, 某某市人民医院, aa:bb:cc:dd:ee:01");
}

// Names and accounts that the data defines are learned before masking.
TEST(MaskLineTest, LearnsWhatTheDataNames) {
  Map map;
  Masker m(map, Kinds::Default());
  // BJ-Agg-03 is read from a prompt, deploy from a login message and devops from a passwd entry
  // with uid 1001. The dev entry has an ordinary uid too, but its name is under four characters;
  // sshd already fails on uid 110.
  for (std::string_view line : {"hostname EDGE-2901-Router", "sysname HZ-Core-A", "<BJ-Agg-03>display version",
                                "\"HostName\": \"bmc-r750-07\",", "username netops privilege 15 secret 5 x",
                                "local-user liming class manage", "\"UserName\": \"opsuser\",",
                                "Accepted publickey for deploy from 10.1.1.1 port 22", "ip domain-name corp.example.cn",
                                "devops:x:1001:1001::/home/devops:/bin/bash", "dev:x:1002:1002::/home/dev:/bin/sh", "sysname HUAWEI", "sshd:x:110:65534::/run/sshd:/usr/sbin/nologin"})
    m.Learn(line);
  const std::string out = Masked(m, "EDGE-2901-Router HZ-Core-A BJ-Agg-03 bmc-r750-07 netops liming opsuser deploy "
                                    "www.corp.example.cn devops /dev/sda HUAWEI sshd");
  EXPECT_EQ(out.find("EDGE"), std::string::npos) << out;
  // Fragments such as HZ-Core are looked for, so a name replaced only in part fails too.
  for (std::string_view gone :
       {"HZ-Core", "BJ-Agg", "bmc-r750", "netops", "liming", "opsuser", "deploy", "corp.example", "devops"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << " in " << out;
  // System and short accounts, and a device's factory name, stay.
  EXPECT_NE(out.find(" /dev/sda HUAWEI sshd"), std::string::npos) << out;
}

TEST(MaskLineTest, ReplacementsNeverEqualDataAndStayConsistent) {
  Map map;
  Masker m(map, Kinds::Default());
  // The data already holds the first replacement net.
  m.Learn("gateway 198.19.255.1");
  // 198.19.255 is reserved by the line learned above, so the first network handed out is the next
  // one down.
  EXPECT_EQ(Masked(m, "10.9.8.7"), "198.19.254.7");
  // An address met in the data is masked even when it lies in the replacement range, and must not
  // be mapped to itself.
  EXPECT_EQ(Masked(m, "gateway 198.19.255.1"), "gateway 198.19.253.1");
  // Saved and read back, the map hands out the same replacements.
  auto again = Map::FromJson(map.ToJson());
  // Stops the test here on failure, since the result is dereferenced below.
  ASSERT_TRUE(again.ok()) << again.error().Text();
  Masker m2(*again, Kinds::Default());
  // 10.9.8 keeps 198.19.254 after the round trip, while the new network 10.9.7 gets 198.19.252,
  // none of the three already used or met.
  EXPECT_EQ(Masked(m2, "10.9.8.99 10.9.7.1"), "198.19.254.99 198.19.252.1");
}

TEST(MaskLineTest, KindsSwitchedOff) {
  Map map;
  Kinds k;
  k.Set(Kind::kMAC);
  Masker m(map, k);
  // With the host kind off the name is dropped on entry, so the line keeps it, and the IP address
  // as well, while the MAC is replaced.
  m.AddKnown(Kind::kHost, "core-sw01");
  EXPECT_EQ(Masked(m, "core-sw01 10.0.0.1 aa:bb:cc:dd:ee:ff"), "core-sw01 10.0.0.1 02:4b:56:00:00:01");
  EXPECT_EQ(ParseKinds("ip,mac,host,user,customer,words")->bits, Kinds::Default().bits);
  EXPECT_FALSE(ParseKinds("ip,phone").ok());
  // "ip" is valid, so the message has to name the word that failed and list the choices.
  EXPECT_EQ(ParseKinds("ip,phone").error().Text(), "不认识的脱敏类别 \"phone\"（可选 ip、mac、host、user、customer、serial、words）");
}

// Recorded output of real switches and real BMC trees, masked line by line
// after a first reading, then scanned by Python on its own: no address, MAC
// address or host name the devices hold is left; every line that changed
// holds a replacement; what holds nothing to mask stays byte for byte.
TEST(MaskRealOutputTest, SwitchesAndBMCs) {
  KESTROV_NEEDS_LINUX_TOOLS();
  namespace fs = std::filesystem;
  testing::TempDir out;
  std::vector<std::string> files;
  for (const char* dir : {"realcli", "realbmc"})
    for (const auto& e : fs::recursive_directory_iterator(base::FsPath(std::string(KESTROV_FIXTURES "/") + dir))) {
      const std::string p = base::Utf8Path(e.path());
      if (e.is_regular_file() && (p.ends_with(".txt") || p.ends_with(".json")) && !p.ends_with("README"))
        files.push_back(p);
    }
  // Guards against passing on an empty fixture folder, where there would be nothing to compare.
  ASSERT_GT(files.size(), 100u);
  Map map;
  Masker m(map, Kinds::Default());
  // Every file is learned before the first is masked: a name may be defined in one file and stand
  // in another, and would slip through there if its definition came later.
  for (const auto& f : files) {
    const std::string text = *base::ReadFile(f);
    for (std::string_view line : base::Split(text, '\n')) m.Learn(line);
  }
  for (const auto& f : files) {
    std::string masked;
    bool first = true;
    const std::string text = *base::ReadFile(f);
    for (std::string_view line : base::Split(text, '\n')) {
      // Line writes no line ends, so they go back between the pieces and not after the last one,
      // which keeps copy and original aligned line for line.
      if (!first) masked.push_back('\n');
      first = false;
      m.Line(line, masked);
    }
    // The path below the fixtures root is kept, because the script pairs files by relative path
    // and passes over an original without a copy.
    const std::string to = out.Join(f.substr(std::string(KESTROV_FIXTURES).size() + 1));
    ASSERT_FALSE(base::MkdirAll(base::Utf8Path(base::FsPath(to).parent_path()), 0755));
    ASSERT_FALSE(base::WriteFileMode(to, masked, 0644));
  }
  // The script uses its own patterns, so a mistake in the scanner is not repeated in the check. It
  // prints the number of lines compared and of names seen, then up to forty distinct problems. An
  // address that follows a word like "version", or lies in a range that stays, is not held to be
  // left behind.
  auto r = testing::RunProcess("/usr/bin/python3", {"-c", R"py(
import ipaddress, os, re, sys
orig_root, masked_root = sys.argv[1], sys.argv[2]
ipv4 = re.compile(r'(?<![\w.\-])(\d{1,3}(?:\.\d{1,3}){3})(?:/\d{1,2})?(?![\w]|\.\d)')
mac = re.compile(r'(?<![\w:\-.])([0-9A-Fa-f]{2}([:\-])[0-9A-Fa-f]{2}(?:\2[0-9A-Fa-f]{2}){4}|[0-9A-Fa-f]{4}([.\-])[0-9A-Fa-f]{4}\3[0-9A-Fa-f]{4})(?![\w:\-])')
version = re.compile(r'(?i)(version|ver|firmware|fw|bios|build|release|rev|revision|driver|kernel|rom|software|image|package|patch|v)["\s:=(\[,\']*$')
names = re.compile(r'(?m)^\s*(?:hostname|sysname)\s+(\S+)\s*$|"HostName"\s*:\s*"([^"]+)"')
replacement = re.compile(r'198\.1[89]\.|198-1[89]-|2001:db8|02[:\-]4[bB][:\-]56|024[bB][.\-]?56|host-\d{4}|domain-\d\d\.invalid|user-\d\d|customer-\d\d')
def real_ipv4(text, m):
    try:
        a = ipaddress.IPv4Address(m.group(1))
    except ValueError:
        return False
    if any(p.startswith('0') and len(p) > 1 for p in m.group(1).split('.')):
        return False
    if a.is_loopback or a.is_link_local or a.is_multicast or a.is_unspecified or int(a) >> 24 in (0,) or int(a) >> 28 >= 14:
        return False
    if str(a).startswith('255.'):
        return False
    if version.search(text[:m.start()]):
        return False
    return True
problems, seen_names, checked = [], set(), 0
for d, _, fs in os.walk(orig_root):
    for f in fs:
        if not (f.endswith('.txt') or f.endswith('.json')):
            continue
        p = os.path.join(d, f)
        q = os.path.join(masked_root, os.path.relpath(p, orig_root))
        if not os.path.exists(q):
            continue
        a = open(p, encoding='utf-8', errors='replace').read()
        b = open(q, encoding='utf-8', errors='replace').read()
        for n in names.findall(a):
            n = n[0] or n[1]
            if n.lower() not in ('huawei', 'h3c', 'switch', 'router'):
                seen_names.add(n)
        for la, lb in zip(a.split('\n'), b.split('\n')):
            checked += 1
            has_addr = any(real_ipv4(la, m) for m in ipv4.finditer(la)) or any(
                m.group(1).lower() not in ('00:00:00:00:00:00', 'ff:ff:ff:ff:ff:ff') for m in mac.finditer(la))
            if has_addr and la == lb:
                problems.append('left as it is: ' + p + ': ' + la.strip()[:120])
            if la != lb and not replacement.search(lb):
                problems.append('changed without a replacement: ' + p + ': ' + la.strip()[:80] + ' -> ' + lb.strip()[:80])
            for m in ipv4.finditer(lb):
                if real_ipv4(lb, m) and not m.group(1).startswith(('198.18.', '198.19.')):
                    problems.append('address left: ' + q + ': ' + m.group(1))
        for n in seen_names:
            if re.search(r'(?<![\w-])' + re.escape(n) + r'(?![\w-])', b, re.I):
                problems.append('name left: ' + q + ': ' + n)
print(checked, len(seen_names))
print('\n'.join(sorted(set(problems))[:40]))
)py", KESTROV_FIXTURES, out.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = base::Split(r.out, '\n');
  // One line of output means the list of problems was empty; the blank line printed for it is
  // trimmed away.
  EXPECT_TRUE(base::TrimSpace(r.out).find('\n') == std::string_view::npos) << r.out;
  std::string head(lines[0]);
  // stoi stops at the space after the first number. The floor shows that files were really paired,
  // since a run that compared nothing would report no problems either.
  EXPECT_GT(std::stoi(head), 10000) << r.out;  // lines compared
}

}  // namespace
}  // namespace kestrov::mask

// The mask and unmask commands as a user runs them, the copies read back by
// Python's zipfile, tarfile and gzip.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "collect/collect.h"
#include "results/results.h"
#include "results/verify.h"
#include "testing/linux_tools.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::cmd {
namespace {

namespace fs = std::filesystem;

testing::ProcessResult Cli(std::vector<std::string> args, const std::string& input = "") {
  return testing::RunProcess(KESTROV_EXE, args, {.input = input});
}

// Every value of the customer the result holds.
const std::vector<std::string> kOriginals = {
    "10.20.187.218", "10.20.187.1", "172.16.40.9", "2408:8207:1851:9a0::1a", "a4:bb:6d:12:34:56", "a4bb.6d12.3456",
    "core-sw01", "hzyy.local", "zhangwei", "浙江某某医院", "EDGE-HZ-02", "liming", "ip-10-20-187-218"};

// A result folder of a switch, saved as a collection saves it, whose files
// hold those values in plain text, UTF-16, a .gz, a tar.gz holding a zip,
// and a file name; and a vendor's binary file. Returns its path.
std::string MakeResult(const std::string& root, const std::string& scratch) {
  const std::string conf =
      "hostname core-sw01\nip domain-name hzyy.local\nusername zhangwei privilege 15 secret 5 $1$xx\n"
      "interface Vlan10\n ip address 10.20.187.218 255.255.255.0\n ipv6 address 2408:8207:1851:9a0::1a/64\n"
      "ip route 0.0.0.0 0.0.0.0 10.20.187.1\nsnmp-server location 浙江某某医院 3F\n"
      "Cisco IOS Software, Version 15.2.4.5, RELEASE SOFTWARE\n";
  const std::string log =
      "Dec 18 10:00:01 core-sw01 %SEC_LOGIN-5-LOGIN_SUCCESS: Login Success [user: liming] [Source: 172.16.40.9]\n"
      "Dec 18 10:00:02 core-sw01 neighbor EDGE-HZ-02 (a4bb.6d12.3456) on Gi1/0/1, dhcp ip-10-20-187-218\n"
      "Device ID: EDGE-HZ-02\n";
  std::vector<collect::Attachment> attachments;
  std::u16string wide = base::ToUTF16("PC a4:bb:6d:12:34:56 of 浙江某某医院 at 10.20.187.218\r\n");
  std::string utf16 = "\xff\xfe";
  for (char16_t c : wide) {
    utf16.push_back(static_cast<char>(c & 0xff));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  attachments.push_back({"events-utf16.log", utf16});
  attachments.push_back({"vendor.bin", std::string("\x7f" "ELF\0\0\x01 zhangwei", 16)});
  // As Chinese Windows writes text: GBK.
  attachments.push_back({"event-gbk.log", "\xd5\xe3\xbd\xad\xc4\xb3\xc4\xb3\xd2\xbd\xd4\xba \xb5\xc7\xc2\xbc 10.20.187.218 zhangwei\r\n"});
  // Archives made by Python: a .gz of text, and a tar.gz holding a zip.
  EXPECT_FALSE(base::MkdirAll(scratch, 0755));
  EXPECT_FALSE(base::WriteFileMode(base::JoinPath(scratch, "log.txt"), log, 0644));
  auto py = testing::RunProcess("/usr/bin/python3", {"-c", R"(
import gzip, io, sys, tarfile, zipfile, os
d = sys.argv[1]
log = open(os.path.join(d, 'log.txt'), 'rb').read()
open(os.path.join(d, 'messages.gz'), 'wb').write(gzip.compress(log))
z = io.BytesIO()
with zipfile.ZipFile(z, 'w', zipfile.ZIP_DEFLATED) as zf:
    zf.writestr('core-sw01/running-config.txt', log)
    zf.writestr('readme.txt', 'nothing here\n')
with tarfile.open(os.path.join(d, 'bundle.tar.gz'), 'w:gz') as tf:
    data = z.getvalue()
    info = tarfile.TarInfo('inner/diag.zip'); info.size = len(data)
    tf.addfile(info, io.BytesIO(data))
    info = tarfile.TarInfo('inner/10.20.187.218.txt'); info.size = len(log)
    tf.addfile(info, io.BytesIO(log))
)", scratch});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  for (const char* name : {"messages.gz", "bundle.tar.gz"})
    attachments.push_back({name, base::ReadFile(base::JoinPath(scratch, name)).value_or("")});

  collect::Store store(root, "浙江某某医院", {"Kestrovan Center", "0.1.0-beta.1"});
  collect::Job job;
  job.store = &store;
  job.device = {.type = "network", .vendor = "Cisco", .model = "C9300-48P", .serial = "FOC2233X0AB",
                .hostname = "core-sw01", .address = "10.20.187.218", .controller = {.type = "IOS-XE", .firmware = "17.9.4a"}};
  auto saved = job.Save({.type = "cisco.ios.showtech", .method = "ssh"}, "show-tech-support.txt",
                        [&](base::Writer& w) { return w.Write(conf + log); }, attachments);
  EXPECT_TRUE(saved.ok()) << saved.error().Text();
  return saved.ok() ? saved->dir : "";
}

// The originals found anywhere in a folder, inside archives too, in UTF-8
// and UTF-16, by Python.
std::string Leaks(const std::string& dir, const std::vector<std::string>& values) {
  std::vector<std::string> args = {"-c", R"(
import gzip, io, os, sys, tarfile, zipfile
root, values = sys.argv[1], sys.argv[2:]
found = []
def scan(name, data, depth=0):
    if data[:4] == b'PK\x03\x04':
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for i in z.infolist():
                scan(name + '!' + i.filename, z.read(i), depth + 1)
                check(name + '!' + i.filename, i.filename.encode())
        return
    if data[:2] == b'\x1f\x8b':
        scan(name + '!gz', gzip.decompress(data), depth + 1)
        return
    if len(data) > 262 and data[257:262] == b'ustar':
        with tarfile.open(fileobj=io.BytesIO(data)) as t:
            for m in t.getmembers():
                check(name + '!' + m.name, m.name.encode())
                if m.isfile():
                    scan(name + '!' + m.name, t.extractfile(m).read(), depth + 1)
        return
    check(name, data)
def check(name, data):
    low = data.lower()
    for v in values:
        for enc in {v.lower().encode('utf-8'), v.lower().encode('utf-16-le'), v.lower().encode('gbk', 'ignore')} - {b''}:
            if enc in low:
                found.append(name + ': ' + v)
for d, dirs, files in os.walk(root):
    for f in files:
        p = os.path.join(d, f)
        check(os.path.relpath(p, root), os.path.relpath(p, root).encode())
        scan(os.path.relpath(p, root), open(p, 'rb').read())
print('\n'.join(sorted(set(found))))
)", dir};
  args.insert(args.end(), values.begin(), values.end());
  auto r = testing::RunProcess("/usr/bin/python3", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::TrimSpace(r.out));
}

TEST(MaskCommandTest, MaskedCopyHoldsNoneOfTheCustomersValues) {
  KESTROV_NEEDS_LINUX_TOOLS();
  testing::TempDir tmp;
  const std::string result = MakeResult(tmp.Join("results"), tmp.Join("scratch"));
  ASSERT_FALSE(result.empty());
  const std::string before = Leaks(tmp.Join("results"), kOriginals);
  ASSERT_FALSE(before.empty());

  auto r = Cli({"mask", "--out", tmp.Join("masked"), "--data", tmp.Join("data"), result});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("未脱敏，按原样保留：vendor.bin（二进制格式"), std::string::npos) << r.out;
  // Nothing of the customer's is left but in the vendor's binary file,
  // kept as it is and named in the note.
  const std::string leaks = Leaks(tmp.Join("masked"), kOriginals);
  EXPECT_EQ(leaks, base::BaseName(result) + "/vendor.bin: zhangwei");
  // The originals are untouched.
  EXPECT_EQ(Leaks(tmp.Join("results"), kOriginals), before);

  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(base::FsPath(tmp.Join("masked")))) copies.push_back(base::Utf8Path(e.path()));
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = copies[0];
  // The folder's name holds the serial number, which the vendor needs.
  EXPECT_EQ(base::BaseName(copy), base::BaseName(result));
  auto text = base::ReadFile(base::JoinPath(copy, "show-tech-support.txt"));
  ASSERT_TRUE(text.ok());
  // One /24 stays one /24, in the dashed spelling too; names, accounts and
  // the customer become their kind's replacement; versions stay.
  std::string net, host, domain, user, mac;
  ASSERT_TRUE(RE2::PartialMatch(*text, R"(ip address (198\.1[89]\.\d+)\.218 255\.255\.255\.0)", &net)) << *text;
  ASSERT_TRUE(RE2::PartialMatch(*text, R"(hostname (host-\d{4})\n)", &host)) << *text;
  ASSERT_TRUE(RE2::PartialMatch(*text, R"(ip domain-name (domain-\d{2}\.invalid)\n)", &domain)) << *text;
  ASSERT_TRUE(RE2::PartialMatch(*text, R"(username (user-\d{2}) privilege)", &user)) << *text;
  ASSERT_TRUE(RE2::PartialMatch(*text, R"(\((024b\.56\d\d\.\d{4})\))", &mac)) << *text;
  std::string dashed = net;
  std::replace(dashed.begin(), dashed.end(), '.', '-');
  for (const std::string& want : {"0.0.0.0 0.0.0.0 " + net + ".1", "dhcp ip-" + dashed + "-218",
                                  std::string("Version 15.2.4.5"), std::string("location customer-01 3F")})
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  auto note = base::ReadFile(base::JoinPath(copy, "脱敏说明.txt"));
  ASSERT_TRUE(note.ok());
  EXPECT_NE(note->find("vendor.bin（二进制格式"), std::string::npos) << *note;
  EXPECT_NE(note->find("序列号和资产标签：未脱敏（未选择）"), std::string::npos) << *note;

  // The copy's manifest lists what it holds, with digests Python agrees with.
  auto check = testing::RunProcess("/usr/bin/python3", {"-c", R"(
import hashlib, json, os, sys
d = sys.argv[1]
m = json.load(open(os.path.join(d, 'manifest.json'), encoding='utf-8'))
names = sorted(f['name'] for f in m['files'])
assert names == sorted(n for n in os.listdir(d) if n != 'manifest.json'), names
for f in m['files']:
    data = open(os.path.join(d, f['name']), 'rb').read()
    assert f['size'] == len(data) and f['sha256'] == hashlib.sha256(data).hexdigest(), f
print(m['customer'], m['device']['hostname'], m['device']['mgmt_ip'], m['device']['serial'])
)", copy});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, fmt::format("customer-01 {} {}.218 FOC2233X0AB\n", host, net));

  // Packed, the copy verifies.
  auto pkg = results::BuildPackage(tmp.Join("masked"), {base::BaseName(copy)}, "Kestrovan Center", "0.1.0-beta.1",
                                   std::chrono::system_clock::now());
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
  auto v = results::VerifyPackage(pkg->path);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->OK()) << v->problems.front().message;

  // The map is in the data folder, sealed, and in no copy.
  std::string map_text;
  for (const auto& e : fs::recursive_directory_iterator(base::FsPath(tmp.Join("data"))))
    if (e.path().extension() == ".map") map_text = *base::ReadFile(base::Utf8Path(e.path()));
  ASSERT_FALSE(map_text.empty());
  for (const auto& v2 : kOriginals) EXPECT_EQ(map_text.find(v2), std::string::npos) << v2;

  // A second copy of the same result, another run: the same replacements.
  r = Cli({"mask", "--out", tmp.Join("masked2"), "--data", tmp.Join("data"), result});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(base::ReadFile(tmp.Join("masked2/" + base::BaseName(copy) + "/show-tech-support.txt")).value_or(""), *text);

  // What the vendor writes back, with the customer's values put back.
  r = Cli({"unmask", "--customer", "浙江某某医院", "--data", tmp.Join("data"), "-"},
          fmt::format("{} ({}.218) dropped {}'s session; MAC {} on {}\n", host, net, user, mac, domain));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "core-sw01 (10.20.187.218) dropped zhangwei's session; MAC a4bb.6d12.3456 on hzyy.local\n");
  r = Cli({"unmask", "--customer", "浙江某某医院", "--data", tmp.Join("data"), "--export", tmp.Join("map.csv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto csv = base::ReadFile(tmp.Join("map.csv"));
  ASSERT_TRUE(csv.ok());
  EXPECT_NE(csv->find(fmt::format("host,\"core-sw01\",\"{}\"", host)), std::string::npos) << *csv;
}

TEST(MaskCommandTest, PackagesAndRefusals) {
  KESTROV_NEEDS_LINUX_TOOLS();
  testing::TempDir tmp;
  const std::string result = MakeResult(tmp.Join("results"), tmp.Join("scratch"));
  ASSERT_FALSE(result.empty());
  const std::string rel = base::Utf8Path(base::FsPath(result).lexically_relative(base::FsPath(tmp.Join("results"))));
  auto pkg = results::BuildPackage(tmp.Join("results"), {rel},
                                   "Kestrovan Center", "0.1.0-beta.1", std::chrono::system_clock::now());
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();

  // An upload package, masked whole: it verifies and holds nothing of the
  // customer's but the vendor's binary file.
  auto r = Cli({"mask", "--out", tmp.Join("out"), "--data", tmp.Join("data"), "--drop", pkg->path});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string masked;
  for (const auto& e : fs::directory_iterator(base::FsPath(tmp.Join("out")))) masked = base::Utf8Path(e.path());
  EXPECT_TRUE(base::BaseName(masked).starts_with("Kestrovan-customer-01-")) << masked;
  r = Cli({"verify", masked});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Leaks(tmp.Join("out"), kOriginals), "");

  // Bad input: a clear error, nothing half-written.
  r = Cli({"mask", "--out", tmp.Join("out2"), "--data", tmp.Join("data"), "--kinds", "ip,phone", result});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("不认识的脱敏类别 \"phone\""), std::string::npos) << r.err;
  r = Cli({"mask", "--out", tmp.Join("out2"), "--data", tmp.Join("data"), tmp.Join("nothing")});
  EXPECT_EQ(r.exit_code, 1);
  // A crafted archive (a member that climbs out) fails the copy.
  auto py = testing::RunProcess("/usr/bin/python3", {"-c", R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz') as t:
    data = b'10.20.187.218\n'
    info = tarfile.TarInfo('../../evil.txt'); info.size = len(data)
    t.addfile(info, io.BytesIO(data))
)", base::JoinPath(result, "bundle.tar.gz")});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  r = Cli({"mask", "--out", tmp.Join("out3"), "--data", tmp.Join("data"), result});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bundle.tar.gz：压缩包里有指向外面的路径、链接或特殊文件（\"../../evil.txt\"），拒绝处理"),
            std::string::npos)
      << r.err;
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(base::FsPath(tmp.Join("out3")), ec) || fs::is_empty(base::FsPath(tmp.Join("out3")), ec));
}

}  // namespace
}  // namespace kestrov::cmd

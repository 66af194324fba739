#include "collect/synology/synology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "findings/findings.h"
#include "base/json.h"
#include "base/text.h"
#include "redfish/errors.h"
#include "testing/dsmrig.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestrov::synology {
namespace {

using namespace std::chrono_literals;
using kestrov::testing::DsmOptions;
using kestrov::testing::DsmRig;

TEST(SynologyParts, DiskList) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {"Disk path: /dev/sata1\n", {"/dev/sata1"}},
      {"************ Disk Info ***************\n>> Disk id: 1\n>> Disk path: /dev/sata1\n>> Disk model: X\n"
       ">> Tempeture: 34 C\n>> Disk path: /dev/nvme0n1\n>> Disk path: /dev/sata1\n",
       {"/dev/sata1", "/dev/nvme0n1"}},
      {"major minor  #blocks  name\n\n   8        0 3907018584 sda\n   8        1    8388608 sda1\n"
       " 259        0  390711384 nvme0n1\n 259        1     100000 nvme0n1p1\n   9        0    8388544 md0\n"
       "   8       32 1 sdaa\n",
       {"/dev/sda", "/dev/nvme0n1", "/dev/sdaa"}},
      {"Disk path: /dev/sdb1\nDisk path: sas3\nDisk path: /dev/sata2 extra\n", {"/dev/sas3"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskList(c.output), c.want) << c.output;
}

TEST(SynologyParts, DSMVersion) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"productversion=\"7.2.1\"\nbuildnumber=\"69057\"\nsmallfixnumber=\"5\"\n", "7.2.1-69057-Update5"},
      {"productversion=\"7.2.1\"\r\nbuildnumber=\"69057\"\r\nsmallfixnumber=\"0\"\r\n", "7.2.1-69057"},
      {"  productversion='6.2.4' \nsmallfixnumber=\"3\"\n", "6.2.4-Update3"},
      // Keys are compared as written: a space before "=" names another key.
      {"productversion =\"7.1\"\n", ""},
      {"majorversion=\"7\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DSMVersion(c.text), c.want) << c.text;
}

TEST(SynologyParts, MarkerFilter) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
    bool seen;
  } cases[] = {
      {{"KESTROV_SUDO_OK\nline 1\n"}, "line 1\n", true},
      {{"KEST", "ROV_SUDO", "_OK", "\n", "data"}, "data", true},
      {{"KESTROV_SUDO_OK\n"}, "", true},
      {{"Sorry, try again.\n"}, "Sorry, try again.\n", false},
      {{"KESTROV_SUDO_OKX\nrest"}, "KESTROV_SUDO_OKX\nrest", false},
      {{"short"}, "short", false},  // ends undecided: passed on by Flush
      {{"ok\n", "KESTROV_SUDO_OK\n"}, "ok\nKESTROV_SUDO_OK\n", false},
  };
  for (const auto& c : cases) {
    base::StringWriter out;
    MarkerFilter f(out);
    for (const auto& chunk : c.chunks) ASSERT_FALSE(f.Write(chunk));
    ASSERT_FALSE(f.Flush());
    EXPECT_EQ(out.str(), c.want) << c.chunks[0];
    EXPECT_EQ(f.seen(), c.seen) << c.chunks[0];
  }
}

TEST(SynologyParts, LastLines) {
  EXPECT_EQ(LastLines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(LastLines("a\nb\nc", 5), "a\nb\nc\n");
  EXPECT_EQ(LastLines("a\n\n", 1), "\n");
}

// Archives made by the system's tar, as the NAS makes them.
class ArchiveCheck : public ::testing::Test {
 protected:
  std::string Tar(const std::string& name, int files, int size) {
    std::string src = dir_.path() + "/src-" + name;
    std::filesystem::create_directories(src + "/var/log");
    for (int i = 0; i < files; ++i)
      std::ofstream(src + "/var/log/f" + std::to_string(i)) << std::string(static_cast<size_t>(size), 'x');
    std::string out = dir_.path() + "/" + name + ".tar.gz";
    EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + src + "' var/log").c_str()), 0);
    return out;
  }
  kestrov::testing::TempDir dir_;
};

TEST_F(ArchiveCheck, LimitsAndDamage) {
  std::string good = Tar("good", 3, 1000);
  EXPECT_FALSE(CheckArchive(good));
  // Four entries: the folder and three files.
  EXPECT_EQ(CheckArchive(good, {.entries = 3, .content = 1 << 20}).Text(), "归档超过巡检限制");
  // A declared size over the limit is refused before its content is read.
  EXPECT_EQ(CheckArchive(Tar("big", 1, 100000), {.entries = 100, .content = 10000}).Text(), "归档超过巡检限制");
  // Declared sizes fit, the tar stream itself (headers, padding) does not.
  EXPECT_EQ(CheckArchive(good, {.entries = 100, .content = 3000}).Text(), "归档解压后超过巡检限制");

  std::string empty = dir_.path() + "/empty.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + empty + "' -T /dev/null").c_str()), 0);
  EXPECT_EQ(CheckArchive(empty).Text(), "归档为空");

  std::string plain = dir_.path() + "/plain.tar.gz";
  ASSERT_FALSE(base::WriteFileMode(plain, "this is not gzip at all", 0644));
  EXPECT_TRUE(CheckArchive(plain));

  auto bytes = base::ReadFile(good);
  ASSERT_TRUE(bytes.ok());
  std::string cut = dir_.path() + "/cut.tar.gz";
  ASSERT_FALSE(base::WriteFileMode(cut, bytes->substr(0, bytes->size() / 2), 0644));
  EXPECT_TRUE(CheckArchive(cut));
  EXPECT_TRUE(CheckArchive(dir_.path() + "/missing.tar.gz"));
}

// A connection answering from a table, for rules that need no NAS.
class TableConnection final : public Connection {
 public:
  std::function<std::pair<int, std::string>(const std::string&)> answer;
  std::vector<std::string>* seen = nullptr;
  base::Error Close() override { return {}; }
  std::string HostKey() const override { return "SHA256:table"; }
  base::Result<int> Run(const base::Context&, std::string_view command, base::Reader*, base::Writer* out,
                        base::Writer*) override {
    std::string cmd(command);
    if (seen) seen->push_back(cmd);
    auto [code, text] = answer(cmd);
    if (base::Error e = out->Write(text)) return e;
    return code;
  }
};

std::pair<int, std::string> DsmAnswer(const std::string& cmd) {
  if (cmd.ends_with("syno_hw_version")) return {0, "DS220+\n"};
  if (cmd.ends_with("/etc.defaults/VERSION")) return {0, "productversion=\"7.2\"\nbuildnumber=\"64570\"\n"};
  if (cmd.ends_with("syno_serial")) return {0, "21A0ABC\n"};
  if (cmd.ends_with("hostname")) return {0, "nas\n"};
  if (cmd.ends_with("id -u")) return {0, "0\n"};
  return {-2, ""};
}

TEST(SynologyTable, TextBudgetSkipsTheRest) {
  kestrov::testing::TempDir dir;
  collect::Store store(dir.path(), "", {"Kestrovan Center", "test"});
  std::vector<std::string> seen;
  Request req{.address = "127.0.0.1", .user = "root", .store = &store, .skip_archive = true};
  req.dial = [&](const base::Context&, const sshx::Config&) -> base::Result<std::unique_ptr<Connection>> {
    auto c = std::make_unique<TableConnection>();
    c->seen = &seen;
    c->answer = [](const std::string& cmd) -> std::pair<int, std::string> {
      auto a = DsmAnswer(cmd);
      if (a.first != -2) return a;
      return {0, std::string(3 << 20, 'x')};  // more than one command may keep
    };
    return std::unique_ptr<Connection>(std::move(c));
  };
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto zip = kestrov::testing::RunProcess(
      "/usr/bin/python3", {"-c", "import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read('inspection.json').decode())",
                           r->path});
  ASSERT_EQ(zip.exit_code, 0) << zip.err;
  auto j = base::Json::parse(zip.out);
  EXPECT_EQ(j["status"], "partial");
  int64_t text = 0;
  int skipped = 0, truncated = 0;
  for (const auto& ev : j["evidence"]) {
    text += static_cast<int64_t>(ev["stdout"].get<std::string>().size() + ev["stderr"].get<std::string>().size());
    if (ev["status"] == "skipped" && ev["id"] != "var_log") {
      ++skipped;
      EXPECT_EQ(ev["exit"], -1);
      EXPECT_EQ(ev["error"], "巡检文本已达到 32 MiB 上限");
    }
    if (ev["status"] == "truncated") ++truncated;
  }
  EXPECT_EQ(text, kTextBudget);
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(truncated, 16);  // 16 × 2 MiB fill the budget exactly
  // Skipped commands never ran.
  EXPECT_EQ(seen.size() + static_cast<size_t>(skipped), j["evidence"].size() - 1);
}

TEST(SynologyTable, PasswordWithLineBreakIsNotFedToSudo) {
  Request req{.address = "127.0.0.1", .user = "admin", .password = "a\nb"};
  kestrov::testing::TempDir dir;
  collect::Store store(dir.path(), "", {"Kestrovan Center", "test"});
  req.store = &store;
  req.dial = [&](const base::Context&, const sshx::Config&) -> base::Result<std::unique_ptr<Connection>> {
    auto c = std::make_unique<TableConnection>();
    c->answer = [](const std::string& cmd) -> std::pair<int, std::string> {
      if (cmd.ends_with("sudo -n -- id -u")) return {1, ""};
      if (cmd.ends_with("id -u")) return {0, "1026\n"};
      return DsmAnswer(cmd);
    };
    return std::unique_ptr<Connection>(std::move(c));
  };
  auto r = Collect(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), redfish::ErrPermission()));
  EXPECT_TRUE(r.error().Text().starts_with("密码包含换行，无法安全用于 sudo")) << r.error().Text();
  EXPECT_EQ(Collect(base::Context(), {.address = "127.0.0.1"}).error().Text(), "没有设置巡检结果保存位置");
}

// Against the simulated DSM over a real OpenSSH server.
class SynologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DsmRig::Available()) GTEST_SKIP() << "needs root and sshd";
  }
  std::unique_ptr<DsmRig> Start(DsmOptions o = {}) {
    auto r = DsmRig::Start(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? std::move(*r) : nullptr;
  }
  Request Req(const DsmRig& rig) {
    return {.address = rig.address(),
            .user = DsmRig::user(),
            .password = DsmRig::password(),
            .store = &store_,
            .progress = [this](const collect::Event& e) { events_.push_back(e); },
            .recorder = recorder_};
  }
  // inspection.json and the entry names, read with Python's zipfile.
  struct Zip {
    base::Json snap;
    std::vector<std::string> names;
    std::string text;
  };
  Zip ReadZip(const std::string& path) {
    auto p = kestrov::testing::RunProcess(
        "/usr/bin/python3",
        {"-c",
         "import sys,zipfile,json\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
         "print(json.dumps([i.filename for i in z.infolist()]))\nsys.stdout.write(z.read('inspection.json').decode())",
         path});
    EXPECT_EQ(p.exit_code, 0) << p.err;
    size_t nl = p.out.find('\n');
    auto names = base::Json::parse(p.out.substr(0, nl)).get<std::vector<std::string>>();
    return {base::Json::parse(p.out.substr(nl + 1)), names, p.out.substr(nl + 1)};
  }
  static const base::Json* Find(const base::Json& snap, const std::string& id) {
    for (const auto& ev : snap["evidence"])
      if (ev["id"] == id) return &ev;
    return nullptr;
  }
  // The evidence that made a snapshot partial.
  static std::string NotOk(const base::Json& snap) {
    std::string out;
    for (const auto& ev : snap["evidence"])
      if (ev["status"] != "ok") out += base::Marshal(ev) + "\n";
    return out;
  }
  static std::vector<std::string> Ids(const base::Json& snap) {
    std::vector<std::string> out;
    for (const auto& ev : snap["evidence"]) out.push_back(ev["id"]);
    return out;
  }
  // Every byte written under the output folder.
  std::string AllFiles() {
    std::string all;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) all += *base::ReadFile(e.path().string());
    return all;
  }

  kestrov::testing::TempDir dir_;
  collect::Store store_{dir_.path(), "演示医院", {"Kestrovan Center", "test"}};
  std::vector<collect::Event> events_;
  std::shared_ptr<sshx::Recorder> recorder_ = std::make_shared<sshx::Recorder>();
};

// Password sudo, SATA disks that smartctl reads only with "-d sat", and
// logs that need every fallback: the data is complete, and each attempt
// that did not give it is on record and makes the snapshot partial.
TEST_F(SynologyTest, PasswordSudoAndEveryFallback) {
  auto rig = Start({.sata_needs_type = true, .sparse_logs = true});
  ASSERT_TRUE(rig);
  auto r = Collect(base::Context(), Req(*rig));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "部分项目未取得完整数据，详情见包内 inspection.json；采集状态不代表设备健康"});
  EXPECT_EQ(r->ssh_host_key, rig->fingerprint());
  EXPECT_EQ(std::filesystem::path(r->path).filename(), "synology-inspection.zip");
  const collect::Manifest& m = r->manifest;
  EXPECT_EQ(m.log.type, "synology.dsm.inspection");
  EXPECT_EQ(m.log.method, "ssh");
  EXPECT_EQ(m.device.type, "storage");
  EXPECT_EQ(m.device.vendor, "Synology");
  EXPECT_EQ(m.device.model, "DS920+");
  EXPECT_EQ(m.device.serial, "2080PDN123456");
  EXPECT_EQ(m.device.hostname, "nas-office");
  EXPECT_EQ(m.device.address, "127.0.0.1");
  EXPECT_EQ(m.device.os, "DSM 7.2.1-69057-Update5");
  EXPECT_EQ(m.device.controller.type, "DSM");
  EXPECT_EQ(m.device.controller.firmware, "7.2.1-69057-Update5");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].sha256, base::Sha256Hex(*base::ReadFile(r->path)));

  auto [snap, names, text] = ReadZip(r->path);
  EXPECT_EQ(names, (std::vector<std::string>{"inspection.json", "var-log.tar.gz"}));
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  // The parsed object sorts its keys: compare them as a set here, and their
  // order in the text below.
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "disks", "evidence", "finished_at", "log_lines", "schema",
                                            "started_at", "status"}));
  size_t at = 0;
  for (std::string key : {"schema", "started_at", "finished_at", "device", "vendor", "model", "serial", "hostname",
                          "dsm_version", "status", "log_lines", "disks", "evidence", "id", "category", "source",
                          "command", "status", "exit", "stdout", "stderr", "truncated"}) {
    size_t next = text.find("\"" + key + "\": ", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"kestrov.synology.inspection/1\",\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(snap["schema"], "kestrov.synology.inspection/1");
  EXPECT_EQ(snap["status"], "partial");
  std::vector<std::string> not_ok;
  for (const auto& ev : snap["evidence"])
    if (ev["status"] != "ok") not_ok.push_back(ev["id"]);
  // The archive is complete although tar missed the FTP log's pattern.
  EXPECT_EQ(not_ok, (std::vector<std::string>{"sudo", "smart_0_0_0", "smart_1_0_0", "log_Connection_db", "log_DSM_db",
                                              "log_DSM_dump"}));
  EXPECT_EQ(snap["log_lines"], 500);
  EXPECT_TRUE(base::ParseRFC3339(snap["started_at"].get<std::string>()).ok());
  EXPECT_TRUE(base::ParseRFC3339(snap["finished_at"].get<std::string>()).ok());
  EXPECT_EQ(snap["device"], base::Json::parse(R"({"vendor":"Synology","model":"DS920+","serial":"2080PDN123456",
      "hostname":"nas-office","dsm_version":"7.2.1-69057-Update5"})"));
  EXPECT_EQ(snap["disks"], base::Json::parse(R"(["/dev/sata1","/dev/sata2"])"));
  EXPECT_EQ(Ids(snap), (std::vector<std::string>{
                           "model", "version", "serial", "hostname", "uid", "sudo", "df", "memory", "load", "cpu",
                           "raid", "uptime", "clock", "disks", "health_0", "smart_0_0_0", "smart_0_0_1", "health_1",
                           "smart_1_0_0", "smart_1_0_1", "log_System_db", "log_Connection_db", "log_Connection_dump",
                           "log_DSM_db", "log_DSM_dump", "log_DSM_file", "log_FTP_dump", "var_log"}));
  // Field by field, on evidence of each kind.
  const base::Json& uid = *Find(snap, "uid");
  EXPECT_EQ(uid, base::Json::parse(fmt::format(
                     R"({{"id":"uid","category":"access","source":"id -u","command":"id -u","status":"ok","exit":0,
                     "stdout":"{}\n","stderr":"","truncated":false}})",
                     uid["stdout"].get<std::string>().substr(0, uid["stdout"].get<std::string>().size() - 1))));
  EXPECT_NE(uid["stdout"], "0\n");
  const base::Json& sudo = *Find(snap, "sudo");
  EXPECT_EQ(sudo["status"], "failed");
  EXPECT_EQ(sudo["exit"], 1);
  EXPECT_EQ(sudo["stderr"], "sudo: a password is required\n");
  const base::Json& smart = *Find(snap, "smart_0_0_1");
  EXPECT_EQ(smart["category"], "smart");
  EXPECT_EQ(smart["target"], "/dev/sata1");
  EXPECT_EQ(smart["command"], "smartctl -i -H -A -d sat /dev/sata1");
  EXPECT_EQ(smart["status"], "ok");
  EXPECT_NE(smart["stdout"].get<std::string>().find("PASSED"), std::string::npos);
  EXPECT_EQ((*Find(snap, "smart_0_0_0"))["status"], "failed");
  EXPECT_EQ((*Find(snap, "raid"))["stdout"].get<std::string>().find("[U_]"), std::string::npos);
  const base::Json& db = *Find(snap, "log_System_db");
  EXPECT_EQ(db["target"], "System");
  std::string db_text = db["stdout"].get<std::string>();
  EXPECT_EQ(std::count(db_text.begin(), db_text.end(), '\n'), 501);  // the header and 500 records
  EXPECT_EQ((*Find(snap, "log_Connection_db"))["status"], "empty");
  const base::Json& dump = *Find(snap, "log_Connection_dump");
  auto dump_text = dump["stdout"].get<std::string>();
  EXPECT_EQ(std::count(dump_text.begin(), dump_text.end(), '\n'), 500);
  EXPECT_TRUE(dump_text.ends_with("event 700\n"));
  EXPECT_TRUE(dump_text.starts_with("2026-12-15T09:03:21+08:00 nas-office Connection: event 201\n")) << dump_text.substr(0, 80);
  const base::Json& file = *Find(snap, "log_DSM_file");
  EXPECT_EQ(file["command"], "tail -n 500 /var/log/dsm.log");
  std::string file_text = file["stdout"].get<std::string>();
  EXPECT_EQ(std::count(file_text.begin(), file_text.end(), '\n'), 500);
  // tar misses the FTP log and says so in its exit code; the archive is
  // complete and used, and that is all tar complained of.
  const base::Json& archive = *Find(snap, "var_log");
  EXPECT_EQ(archive["source"], "selected-var-log");
  EXPECT_EQ(archive["artifact"], "var-log.tar.gz");
  EXPECT_EQ(archive["status"], "ok");
  EXPECT_EQ(archive["exit"], 2);
  EXPECT_NE(archive["stderr"].get<std::string>().find("var/log/ftp.log*"), std::string::npos);
  EXPECT_EQ(archive["category"], "archive");

  // The password went to sudo on standard input, never on a command line,
  // and appears in no saved file and not in the record.
  const std::string pw = DsmRig::password();
  EXPECT_FALSE(rig->sudo_inputs().empty());
  for (const auto& in : rig->sudo_inputs()) EXPECT_EQ(in, pw);
  int elevated = 0;
  for (const auto& c : rig->commands()) {
    EXPECT_EQ(c.find(pw), std::string::npos);
    EXPECT_TRUE(c.starts_with("export PATH=/usr/syno/sbin:/usr/syno/bin:/usr/sbin:/usr/bin:/sbin:/bin; export LC_ALL=C; "));
    if (c.find("sudo -S -p '' -- sh -c 'printf '\\''KESTROV_SUDO_OK\\n'\\''; export PATH=") != std::string::npos) ++elevated;
  }
  EXPECT_EQ(elevated, 15);  // synodisk, 2 × (health + 2 smartctl), 7 log reads, tar
  EXPECT_EQ(AllFiles().find(pw), std::string::npos);
  sshx::Record rec = recorder_->Snapshot();
  std::string marshalled = rec.Marshal();
  EXPECT_EQ(marshalled.find(pw), std::string::npos);
  // Metadata only: sizes, no output text.
  EXPECT_EQ(marshalled.find("nas-office"), std::string::npos);
  bool sized = false;
  for (const auto& s : rec.steps)
    if (s.kind == "exec" && s.stdout_out.size > 0) {
      sized = true;
      EXPECT_TRUE(s.stdout_out.text.empty() && s.stdout_out.base64.empty());
    }
  EXPECT_TRUE(sized);

  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().message, "识别群晖 NAS");
  EXPECT_EQ(events_.back().stage, collect::Stage::kDone);
  EXPECT_EQ(events_.back().percent, 100);
  EXPECT_EQ(events_.back().message, "巡检数据已保存，部分项目缺失；详情见包内 inspection.json");
}

// The usual DSM set-up: sudo asks for the password, and the unit has no
// Samba logs. Nothing is missing, so the snapshot is complete.
TEST_F(SynologyTest, PasswordSudoWithoutSambaLogsIsComplete) {
  auto rig = Start({.no_samba = true});
  ASSERT_TRUE(rig);
  auto r = Collect(base::Context(), Req(*rig));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto [snap, names, text] = ReadZip(r->path);
  EXPECT_EQ(snap["status"], "complete") << NotOk(snap);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(events_.back().message, "巡检数据已保存，可导出离线包交给 Kestrovan 分析");
  // The probe stays on record as it ran; the password way did the work.
  EXPECT_EQ((*Find(snap, "sudo"))["status"], "failed");
  EXPECT_FALSE(rig->sudo_inputs().empty());
  const base::Json& archive = *Find(snap, "var_log");
  EXPECT_EQ(archive["status"], "ok");
  EXPECT_NE(archive["exit"], 0);
  EXPECT_NE(archive["stderr"].get<std::string>().find("log.smbd"), std::string::npos);
  EXPECT_EQ(names, (std::vector<std::string>{"inspection.json", "var-log.tar.gz"}));
}

// SATA disks that smartctl reads only with "-d sat": the first attempt at
// each fails and stays on record, the second reads the disk, and nothing is
// missing.
TEST_F(SynologyTest, DisksReadOnALaterAttemptAreComplete) {
  auto rig = Start({.sata_needs_type = true, .no_samba = true});
  ASSERT_TRUE(rig);
  auto r = Collect(base::Context(), Req(*rig));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto [snap, names, text] = ReadZip(r->path);
  EXPECT_EQ(snap["status"], "complete") << NotOk(snap);
  EXPECT_TRUE(r->warnings.empty());
  for (const char* id : {"smart_0_0_0", "smart_1_0_0"}) EXPECT_NE((*Find(snap, id))["status"], "ok") << id;
  for (const char* id : {"smart_0_0_1", "smart_1_0_1"}) EXPECT_EQ((*Find(snap, id))["status"], "ok") << id;
}

TEST_F(SynologyTest, DegradedArrayFailingDiskAndNvme) {
  auto rig = Start({.sudo = "nopasswd", .degraded = true, .failing_disk = true, .nvme = true});
  ASSERT_TRUE(rig);
  auto r = Collect(base::Context(), Req(*rig));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto [snap, names, text] = ReadZip(r->path);
  // Collection status is about the data, not the disks' health.
  EXPECT_EQ(snap["status"], "complete") << NotOk(snap);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(events_.back().message, "巡检数据已保存，可导出离线包交给 Kestrovan 分析");
  EXPECT_EQ(names, (std::vector<std::string>{"inspection.json", "var-log.tar.gz"}));
  EXPECT_EQ(snap["disks"], base::Json::parse(R"(["/dev/sata1","/dev/sata2","/dev/nvme0n1"])"));
  EXPECT_NE((*Find(snap, "raid"))["stdout"].get<std::string>().find("[2/1] [U_]"), std::string::npos);
  EXPECT_EQ((*Find(snap, "health_1"))["stdout"], "Failing\n");
  const base::Json& failing = *Find(snap, "smart_1_0_0");
  EXPECT_EQ(failing["exit"], 88);
  EXPECT_EQ(failing["status"], "ok");
  EXPECT_NE(failing["stdout"].get<std::string>().find("FAILING_NOW"), std::string::npos);
  const base::Json& nvme = *Find(snap, "smart_2_0_0");
  EXPECT_EQ(nvme["command"], "smartctl -i -H -A -d nvme /dev/nvme0");
  EXPECT_EQ(nvme["target"], "/dev/nvme0n1");
  EXPECT_EQ(nvme["status"], "ok");
  EXPECT_EQ(Find(snap, "smart_2_0_1"), nullptr);
  for (const auto& c : rig->commands()) {
    if (c.find("synodisk") != std::string::npos) {
      EXPECT_NE(c.find("; sudo -n -- sh -c '"), std::string::npos) << c;
    }
  }
  EXPECT_TRUE(rig->sudo_inputs().empty());

  // What the health report reads of it: the degraded array and the failing
  // disk, one finding each; the healthy disks are none.
  auto health = findings::Analyze(r->dir);
  ASSERT_TRUE(health.ok()) << health.error().Text();
  EXPECT_EQ(health->verdict, findings::Verdict::kFault);
  std::vector<std::string> found;
  for (const auto& f : health->findings) found.push_back(std::string(findings::SeverityText(f.severity)) + "|" + f.component);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"故障|RAID md2", "故障|硬盘 /dev/sata2"}));
}

TEST_F(SynologyTest, RootAccountNeedsNoSudo) {
  auto rig = Start({.sudo = "refused", .root = true, .no_synodisk = true});
  ASSERT_TRUE(rig);
  auto r = Collect(base::Context(), Req(*rig));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto [snap, names, text] = ReadZip(r->path);
  EXPECT_EQ(Find(snap, "sudo"), nullptr);
  for (const auto& c : rig->commands()) EXPECT_EQ(c.find("sudo"), std::string::npos) << c;
  // synodisk found nothing: the disks come from /proc/partitions.
  EXPECT_EQ((*Find(snap, "disks"))["status"], "empty");
  EXPECT_EQ((*Find(snap, "partitions"))["status"], "ok");
  EXPECT_EQ(snap["disks"], base::Json::parse(R"(["/dev/sda","/dev/sdb"])"));
  EXPECT_EQ((*Find(snap, "smart_0_0_0"))["status"], "ok");
  EXPECT_EQ(snap["status"], "partial");
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "部分项目未取得完整数据，详情见包内 inspection.json；采集状态不代表设备健康"});
  EXPECT_EQ(events_.back().message, "巡检数据已保存，部分项目缺失；详情见包内 inspection.json");
}

TEST_F(SynologyTest, SudoThatDoesNotRunStopsTheInspection) {
  struct Case {
    std::string sudo;
    std::string password;
  } cases[] = {{"refused", DsmRig::password()}, {"password", "wrong-password"}, {"nomarker", DsmRig::password()}};
  for (const auto& c : cases) {
    auto rig = Start({.sudo = c.sudo});
    ASSERT_TRUE(rig);
    Request req = Req(*rig);
    req.password = c.password;
    if (c.sudo == "password") {
      // The login itself needs the right password: sudo gets the wrong one
      // through a key login.
      auto keys = kestrov::testing::MakeKeyPair(dir_.path(), "k");
      ASSERT_TRUE(keys.ok());
      rig = Start({.sudo = c.sudo, .authorized_key = keys->second});
      req = Req(*rig);
      req.key = keys->first;
      req.password = c.password;
    }
    auto r = Collect(base::Context(), req);
    ASSERT_FALSE(r.ok()) << c.sudo;
    EXPECT_EQ(r.error().Text(), "无法取得巡检所需的读取权限：账号权限不足") << c.sudo;
    EXPECT_TRUE(base::Is(r.error(), redfish::ErrPermission()));
    EXPECT_EQ(redfish::HintOf(r.error()),
              "请检查该账号的 sudo 权限和密码；工具已停止，不会自动重试。密钥登录可配置这些只读命令的免密 sudo。");
    // Nothing more was tried after the first elevated command.
    auto cmds = rig->commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_NE(cmds.back().find("synodisk --enum"), std::string::npos) << c.sudo;
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& s) { return s.find("sudo -") != std::string::npos; }),
              2)
        << c.sudo;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/演示医院")) << c.sudo;
  }
}

TEST_F(SynologyTest, SkippedArchiveAndHungCommand) {
  auto rig = Start({.hang_smart = true});
  ASSERT_TRUE(rig);
  Request req = Req(*rig);
  req.skip_archive = true;
  req.command_timeout = 1500ms;
  auto started = std::chrono::steady_clock::now();
  auto r = Collect(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto [snap, names, text] = ReadZip(r->path);
  EXPECT_EQ(names, std::vector<std::string>{"inspection.json"});
  EXPECT_EQ(snap["status"], "partial");
  const base::Json& hung = *Find(snap, "smart_1_0_0");
  EXPECT_EQ(hung["status"], "failed");
  EXPECT_EQ(hung["exit"], -1);
  EXPECT_EQ(hung["error"], "命令执行中断或超时");
  const base::Json& archive = snap["evidence"].back();
  EXPECT_EQ(archive["id"], "var_log");
  EXPECT_EQ(archive["status"], "skipped");
  EXPECT_EQ(archive["exit"], -1);
  EXPECT_EQ(archive["error"], "用户选择跳过日志归档");
  EXPECT_FALSE(archive.contains("artifact"));
  // The logs after the hung command were still read.
  EXPECT_EQ((*Find(snap, "log_FTP_dump"))["status"], "ok");
}

TEST_F(SynologyTest, IdentifyAndNotADsm) {
  auto rig = Start({.smallfix = "0"});
  ASSERT_TRUE(rig);
  auto id = Identify(base::Context(), Req(*rig));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->vendor, "Synology");
  EXPECT_EQ(id->model, "DS920+");
  EXPECT_EQ(id->serial, "2080PDN123456");
  EXPECT_EQ(id->hostname, "nas-office");
  EXPECT_EQ(id->dsm_version, "7.2.1-69057");
  EXPECT_EQ(id->host_key, rig->fingerprint());
  EXPECT_EQ(rig->commands().size(), 4u);

  auto linux_host = Start({.dsm = false});
  ASSERT_TRUE(linux_host);
  auto r = Collect(base::Context(), Req(*linux_host));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "没有识别到群晖 DSM，请确认设备类型和 SSH 地址：设备不支持此操作");
  EXPECT_TRUE(base::Is(r.error(), redfish::ErrNotSupported()));
  EXPECT_EQ(redfish::HintOf(r.error()), "请选择群晖 NAS 的 SSH 地址；其他存储设备暂不支持。");

  // A host key other than the pinned one stops before any command.
  Request pinned = Req(*rig);
  pinned.host_key = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto bad = Identify(base::Context(), pinned);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(redfish::KindOf(bad.error()), redfish::Kind::kHostKey);
}

}  // namespace
}  // namespace kestrov::synology

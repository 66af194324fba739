// The Linux inspection script run directly on this machine, its archive
// checked against the contract the runner and the analysis rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "testing/process.h"
#include "testing/sshrig.h"
#include "testing/tempdir.h"

namespace kestrov::oscheck {
namespace {

const std::string kScript = KESTROV_SCRIPTS "/linux-check-v2.0.0.sh";

std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The archive contract: every check the runner and the analysis depend on.
// Returns the problems found; the archive is extracted under dir.
std::vector<std::string> CheckContract(const std::string& archive, const std::string& dir) {
  std::vector<std::string> bad;
  auto fail = [&](std::string s) { bad.push_back(std::move(s)); };
  const std::string base = std::filesystem::path(archive).filename().string();
  if (!base.ends_with(".tar.gz") || base.find(".check-") == std::string::npos) fail("archive name " + base);
  const std::string name = base.substr(0, base.size() - 7);
  std::string stamp = name.substr(name.find(".check-") + 7);
  if (stamp.size() != 15 || stamp[8] != '_') fail("time stamp " + stamp);
  auto x = kestrov::testing::RunProcess("/usr/bin/tar", {"-xzf", archive, "-C", dir});
  if (x.exit_code != 0) return {"tar: " + x.err};
  std::set<std::string> top;
  for (auto& e : std::filesystem::directory_iterator(dir)) top.insert(e.path().filename().string());
  if (top != std::set<std::string>{name}) return {"the archive holds more than the folder " + name};
  const std::string root = dir + "/" + name;
  auto text = base::ReadFile(root + "/inspection.json");
  if (!text.ok()) return {"no inspection.json"};
  base::OrderedJson j = base::OrderedJson::parse(*text, nullptr, false);
  if (j.is_discarded()) return {"inspection.json is not JSON"};
  if (Keys(j) != std::vector<std::string>{"schema", "collector", "collection", "host", "redaction", "warnings",
                                          "sections", "items"})
    fail("top-level members " + base::Join(Keys(j), ","));
  if (j["schema"] != "kestrov.linux.inspection/1") fail("schema");
  if (Keys(j["collector"]) != std::vector<std::string>{"name", "version", "script", "script_sha256", "platform"})
    fail("collector members");
  if (j["collector"]["name"] != "linux-check" || j["collector"]["version"] != "2.0.0" ||
      j["collector"]["script"] != "linux-check-v2.0.0.sh" || j["collector"]["platform"] != "linux")
    fail("collector values");
  const auto& c = j["collection"];
  if (Keys(c) != std::vector<std::string>{"started_at_raw", "finished_at_raw", "timezone_raw", "date_raw", "duration_ms",
                                          "run_as_user", "run_as_uid", "is_root", "privilege_mode",
                                          "command_timeout_sec", "perf_timeout_sec", "status", "counts"})
    fail("collection members " + base::Join(Keys(c), ","));
  for (const char* k : {"started_at_raw", "finished_at_raw"}) {
    if (!base::ParseRFC3339(c[k].get<std::string>()).ok()) fail(std::string(k) + " " + c[k].get<std::string>());
  }
  static const std::vector<std::string> kStatuses = {"ok", "empty", "permission_denied", "command_missing",
                                                     "timeout", "failed", "not_applicable", "skipped"};
  std::vector<std::string> count_keys = {"total"};
  count_keys.insert(count_keys.end(), kStatuses.begin(), kStatuses.end());
  if (Keys(c["counts"]) != count_keys) fail("counts members");
  if (Keys(j["host"]) != std::vector<std::string>{"hostname", "serial", "serial_source", "os_id", "os_pretty_name",
                                                  "kernel", "arch"})
    fail("host members");
  if (j["redaction"]["applied"] != true || j["redaction"]["rules"].size() != 6) fail("redaction");
  const std::vector<std::string> sections = {"system", "hardware", "storage", "network", "software", "logs", "performance"};
  if (j["sections"] != base::OrderedJson(sections)) fail("sections");
  std::map<std::string, int> counts;
  std::set<std::string> ids, seen_sections;
  for (const auto& it : j["items"]) {
    std::string id = it.value("id", "");
    auto keys = Keys(it);
    // Optional members drop out; the rest keep this order.
    std::vector<std::string> order = {"id", "section", "path", "source", "target", "note", "requires_root",
                                      "started_at_raw", "finished_at_raw", "duration_ms", "exit_code", "status",
                                      "timeout_sec", "truncated", "redacted", "size_bytes", "sha256"};
    std::vector<std::string> expect;
    for (const auto& k : order)
      if (it.contains(k) || (k != "target" && k != "note")) expect.push_back(k);
    if (keys != expect) fail(id + ": members " + base::Join(keys, ","));
    if (!ids.insert(id).second) fail(id + ": duplicate id");
    std::string section = it.value("section", "");
    seen_sections.insert(section);
    if (!id.starts_with(section + ".")) fail(id + ": id outside its section");
    std::string status = it.value("status", "");
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) fail(id + ": status " + status);
    counts[status]++;
    const auto& src = it["source"];
    std::string kind = src.value("kind", "");
    if (kind != "command" && kind != "file" && kind != "proc" && kind != "composite") fail(id + ": kind " + kind);
    std::string path = it.value("path", "");
    if (!path.starts_with(section + "/")) fail(id + ": path " + path);
    auto body = base::ReadFile(root + "/" + path);
    if (!body.ok()) {
      fail(id + ": no file " + path);
      continue;
    }
    if (!body->starts_with("### " + src.value("command", "") + "\n")) fail(id + ": first line");
    if (it["size_bytes"] != body->size()) fail(id + ": size");
    if (it["sha256"] != base::Sha256Hex(*body)) fail(id + ": sha256");
    if (!base::ParseRFC3339(it.value("started_at_raw", "")).ok()) fail(id + ": started_at_raw");
    static const std::map<std::string, std::string> trailers = {
        {"command_missing", "[command missing: "}, {"permission_denied", "[permission denied: "},
        {"timeout", "[command timed out after "},  {"not_applicable", "[not applicable: "},
        {"skipped", "[skipped: "},                 {"failed", "[command failed with exit code "}};
    if (auto t = trailers.find(status); t != trailers.end()) {
      std::string last = body->substr(0, body->size() - 1);
      last = last.substr(last.rfind('\n') + 1);
      if (!last.starts_with(t->second)) fail(id + ": trailer " + last);
    }
  }
  if (seen_sections != std::set<std::string>(sections.begin(), sections.end())) fail("a section has no item");
  if (ids.size() < 60) fail("only " + std::to_string(ids.size()) + " items");
  int total = 0;
  for (const auto& s : kStatuses) {
    total += counts[s];
    if (c["counts"][s] != counts[s]) fail("count of " + s);
  }
  if (c["counts"]["total"] != total) fail("total count");
  std::string want = "complete";
  if (counts["ok"] + counts["empty"] == 0) {
    want = "failed";
  } else if (c["is_root"] != true || counts["permission_denied"] + counts["command_missing"] + counts["timeout"] +
                                             counts["failed"] + counts["skipped"] > 0) {
    want = "partial";
  }
  if (c["status"] != want) fail("overall status " + c["status"].get<std::string>() + ", want " + want);
  if (!std::filesystem::exists(root + "/date.log")) fail("no date.log");
  if ((c["is_root"] != true) != std::filesystem::exists(root + "/warning.txt")) fail("warning.txt");
  return bad;
}

struct ScriptRun {
  kestrov::testing::ProcessResult p;
  std::string archive;
};

ScriptRun RunScript(const std::string& out_dir, std::vector<std::string> args = {},
              std::map<std::string, std::string> env = {}) {
  std::vector<std::string> all = {kScript, "--out-dir", out_dir, "--skip-perf"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = kestrov::testing::RunProcess("/bin/bash", all, {.env = env, .timeout = std::chrono::seconds(240)});
  ScriptRun r{p, ""};
  constexpr std::string_view kSaved = "Inspection data saved to ";
  if (auto at = p.out.rfind(kSaved); at != std::string::npos) {
    r.archive = p.out.substr(at + kSaved.size());
    r.archive = r.archive.substr(0, r.archive.find('\n'));
  }
  return r;
}

TEST(LinuxScript, ShellcheckClean) {
  if (access("/usr/bin/shellcheck", X_OK) != 0) GTEST_SKIP() << "shellcheck is not installed";
  auto r = kestrov::testing::RunProcess("/usr/bin/shellcheck", {"-s", "bash", kScript});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(LinuxScript, OptionsAndVersion) {
  auto v = kestrov::testing::RunProcess("/bin/bash", {kScript, "--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "linux-check 2.0.0 (schema: kestrov.linux.inspection/1)\n");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--cmd-timeout", "0"}}, {{"--max-item-bytes", "x"}}, {{"--out-dir"}}, {{"--bogus"}}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {kScript};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kestrov::testing::RunProcess("/bin/bash", args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto env = kestrov::testing::RunProcess("/bin/bash", {kScript}, {.env = {{"KESTROV_PERF_TIMEOUT", "-3"}}});
  EXPECT_EQ(env.exit_code, 2);
}

// As root, read-only, with a planted tree for the files it reads by path.
TEST(LinuxScript, RootRunFollowsTheContractAndChangesNothing) {
  kestrov::testing::TempDir out, tree, x, marks;
  // Secrets where the script reads them: fstab is masked, hosts is not.
  const std::string secret = "Planted-Secr3t";
  std::string fstab = "# static file system information\n"
                      "//files/share /mnt/share cifs username=bob,password=" + secret + ",uid=0 0 0\n"
                      "https://bob:" + secret + "@repo.example/x /mnt/repo fuse.sshfs defaults 0 0\n"
                      "LABEL=root / ext4 defaults 0 1\n";
  std::filesystem::create_directories(tree.Join("etc"));
  std::ofstream(tree.Join("etc/fstab")) << fstab;
  std::ofstream(tree.Join("etc/hosts")) << "127.0.0.1 localhost\n";
  std::filesystem::copy_file("/etc/os-release", tree.Join("etc/os-release"));
  // Nothing the script may touch changes: modification times under /etc,
  // /var/log and the home folder stay as they were.
  std::string stamp = marks.Join("stamp");
  std::ofstream(stamp) << "";
  sleep(1);
  auto r = RunScript(out.path(), {}, {{"KESTROV_ROOT", tree.path()}});
  ASSERT_EQ(r.p.exit_code, 0) << r.p.out << r.p.err;
  auto changed = kestrov::testing::RunProcess(
      "/bin/sh", {"-c", "find /etc /var/log \"$HOME\" -xdev -newer '" + stamp + "' 2>/dev/null | grep -v '^/root/.cache' | head"});
  EXPECT_EQ(changed.out, "");
  EXPECT_EQ(r.p.err, "");
  // Progress lines in order, the archive line last.
  std::vector<std::string> lines;
  std::istringstream in(r.p.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Collecting system information ...");
  EXPECT_EQ(lines[6], "Collecting performance snapshot (live sampling skipped) ...");
  EXPECT_EQ(lines[7], "Compressing inspection data ...");
  EXPECT_TRUE(lines.back().starts_with("Inspection data saved to " + out.path() + "/"));
  // Only the archive is left in the output folder.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << base::Join(left, ",");
  EXPECT_EQ(out.path() + "/" + left[0], r.archive);
  struct stat st {};
  ASSERT_EQ(stat(r.archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto problems = CheckContract(r.archive, x.path());
  EXPECT_TRUE(problems.empty()) << base::Join(problems, "\n");
  std::string name = std::filesystem::path(r.archive).filename().string();
  name = name.substr(0, name.size() - 7);
  auto index = base::Json::parse(*base::ReadFile(x.Join(name + "/inspection.json")));
  EXPECT_EQ(index["collection"]["is_root"], true);
  EXPECT_EQ(index["collection"]["privilege_mode"], "root");
  int skipped = 0;
  for (const auto& it : index["items"]) {
    if (it["section"] == "performance" && it["status"] == "skipped") {
      ++skipped;
      EXPECT_EQ(it["note"], "skipped via --skip-perf");
    }
  }
  EXPECT_EQ(skipped, 3);
  EXPECT_NE(index["collection"]["status"], "complete");  // skipping makes it partial at best

  std::string masked = *base::ReadFile(x.Join(name + "/storage/fstab.log"));
  EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
  EXPECT_NE(masked.find("username=bob,password=[REDACTED],uid=0"), std::string::npos) << masked;
  EXPECT_NE(masked.find("https://bob:[REDACTED]@repo.example/x"), std::string::npos) << masked;
  EXPECT_NE(masked.find("LABEL=root / ext4 defaults 0 1"), std::string::npos);
  for (const auto& it : index["items"]) {
    if (it["id"] == "storage.fstab") {
      EXPECT_EQ(it["redacted"], true);
    }
    if (it["id"] == "network.hosts") {
      EXPECT_EQ(it["redacted"], false);
    }
  }
  // The serial names the archive, or NotAvailable with its source.
  if (index["host"]["serial"] == "") {
    EXPECT_EQ(index["host"]["serial_source"], "unavailable");
    EXPECT_NE(name.find(".NotAvailable.check-"), std::string::npos);
  }
}

// The masking rules, one planted line each, through the masked fstab item.
TEST(LinuxScript, MasksCredentials) {
  kestrov::testing::TempDir out, tree, x;
  struct Case {
    std::string line, want;
  } cases[] = {
      {"db_password = \"hunter22\"", "db_password = \"[REDACTED]\""},
      {"api_key: 'abcd1234'", "api_key: '[REDACTED]'"},
      {"TOKEN=abcdef123456", "TOKEN=[REDACTED]"},
      {"password=none", "password=none"},
      {"password: ********", "password: ********"},
      {"mysql -uroot -pS3cret db", "mysql -u[REDACTED] -p[REDACTED] db"},
      {"ipmitool -I lanplus -H 10.0.0.5 -U admin -P Adm1nPass sel", "-P [REDACTED]"},
      {"svc --password=Xy9 --name=web", "svc --password=[REDACTED] --name=web"},
      {"svc --token \"abc def\"", "svc --token [REDACTED]"},
      {"Authorization: Bearer abcdef0123456789", "Authorization: Bearer [REDACTED]"},
      {"Cookie: session=abc; other=1", "Cookie: [REDACTED]"},
      // Syslog and journal lines never start with the header.
      {"Dec 15 10:04:05 web app[103]: sent Cookie: sessionid=9f8e7d6c5b; theme=dark",
       "app[103]: sent Cookie: [REDACTED]"},
      {"Dec 15 10:04:06 web app[103]: got Set-Cookie: auth=0a1b2c3d4e; Path=/", "got Set-Cookie: [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijk", "jwt [REDACTED:JWT]"},
      {"aws AKIAIOSFODNN7EXAMPLE", "aws [REDACTED:TOKEN]"},
      {"gh ghp_abcdefghijklmnopqrstuvwxyz0123456789", "gh [REDACTED:TOKEN]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED:PRIVATE_KEY]"},
  };
  std::string text;
  for (const auto& c : cases) text += c.line + "\n";
  text += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n-----END OPENSSH PRIVATE KEY-----\nafter the key\n";
  std::filesystem::create_directories(tree.Join("etc"));
  std::ofstream(tree.Join("etc/fstab")) << text;
  auto r = RunScript(out.path(), {"--cmd-timeout", "5"}, {{"KESTROV_ROOT", tree.path()}});
  ASSERT_EQ(r.p.exit_code, 0) << r.p.err;
  ASSERT_EQ(kestrov::testing::RunProcess("/usr/bin/tar", {"-xzf", r.archive, "-C", x.path()}).exit_code, 0);
  std::string name = std::filesystem::path(r.archive).filename().string();
  name = name.substr(0, name.size() - 7);
  std::string masked = *base::ReadFile(x.Join(name + "/storage/fstab.log"));
  for (const auto& c : cases) EXPECT_NE(masked.find(c.want), std::string::npos) << c.line << "\n" << masked;
  for (std::string secret : {"hunter22", "abcd1234", "S3cret", "Adm1nPass", "Xy9", "abcdef0123456789",
                             "sessionid=9f8e7d6c5b", "auth=0a1b2c3d4e",
                             "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find("after the key\n"), std::string::npos);
}

TEST(LinuxScript, NonRootRunAndTruncation) {
  if (!kestrov::testing::SshdRig::Available()) GTEST_SKIP() << "needs root to run as the test account";
  (void)kestrov::testing::SshdRig::password();  // makes the test account when missing
  kestrov::testing::TempDir out, x;
  chmod(out.path().c_str(), 0777);
  auto p = kestrov::testing::RunProcess(
      "/usr/sbin/runuser",
      {"-u", kestrov::testing::SshdRig::user(), "--", "/bin/bash", kScript, "--out-dir", out.path(), "--skip-perf",
       "--max-item-bytes", "200"},
      {.timeout = std::chrono::seconds(240)});
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_TRUE(p.out.starts_with("WARNING: not running as root, some hardware/log data will be incomplete.\n"));
  std::string archive = p.out.substr(p.out.rfind("Inspection data saved to ") + 25);
  archive = archive.substr(0, archive.find('\n'));
  auto problems = CheckContract(archive, x.path());
  EXPECT_TRUE(problems.empty()) << base::Join(problems, "\n");
  std::string name = std::filesystem::path(archive).filename().string();
  name = name.substr(0, name.size() - 7);
  auto index = base::Json::parse(*base::ReadFile(x.Join(name + "/inspection.json")));
  EXPECT_EQ(index["collection"]["is_root"], false);
  EXPECT_EQ(index["collection"]["status"], "partial");
  EXPECT_EQ(index["warnings"], base::Json::parse(R"(["WARNING: not running as root, some hardware/log data will be incomplete."])"));
  int truncated = 0;
  for (const auto& it : index["items"]) {
    if (it["truncated"] != true) continue;
    ++truncated;
    std::string body = *base::ReadFile(x.Join(name + "/" + it["path"].get<std::string>()));
    EXPECT_NE(body.find("\n[output truncated at 200 bytes]\n"), std::string::npos) << it["id"];
  }
  EXPECT_GT(truncated, 5);
}

}  // namespace
}  // namespace kestrov::oscheck

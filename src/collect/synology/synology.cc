/*
 * Inspects a Synology NAS over SSH and saves what its commands printed, as inspection.json plus an
 * optional log archive, in one zip. Collect opens an Inspection and calls Run, which identifies
 * the device, learns whether the account is root or has password-less sudo, and then gathers
 * metrics, disks, logs and the archive. Commands pass through Execute, which adds sudo where
 * needed and tells a failed command from a lost connection or refused sudo. Capture and Append
 * turn the results into evidence inside the shared snapshot and mark it partial when something is
 * missing. The privilege probes have to come before the first elevated command, because Wrap picks
 * the sudo form from what they found. The parsers and the archive check at the end keep no state
 * between calls.
 */
#include "collect/synology/synology.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/zipwriter.h"
#include "redfish/errors.h"

namespace kestrov::synology {

namespace {

using collect::Stage;

// LC_ALL=C keeps tool messages in English, which OnlyMissingPatterns and SmartOutput match
// literally. Wrap puts this prefix both outside sudo and inside the elevated script, since sudo
// may reset the environment.
constexpr std::string_view kPrefix =
    "export PATH=/usr/syno/sbin:/usr/syno/bin:/usr/sbin:/usr/bin:/sbin:/bin; export LC_ALL=C; ";
constexpr std::string_view kPartialWarning =
    "部分项目未取得完整数据，详情见包内 inspection.json；采集状态不代表设备健康";
constexpr std::string_view kSudoHint =
    "请检查该账号的 sudo 权限和密码；工具已停止，不会自动重试。密钥登录可配置这些只读命令的免密 sudo。";
// The paths are relative to / so that archive members carry no leading slash. The shell that runs
// tar expands the patterns, so under sudo they are expanded with root's view of the directories. A
// pattern without a match reaches tar literally and makes it complain, which OnlyMissingPatterns
// recognises.
constexpr std::string_view kArchiveCommand =
    "cd / && tar -czf - var/log/messages* var/log/dsm.log* var/log/ftp.log* var/log/samba/log.smbd* "
    "var/log/upstart";

// Keeps up to limit bytes; more is accepted and only noted.
class LimitedBuffer final : public base::Writer {
 public:
  explicit LimitedBuffer(int64_t limit) : limit_(static_cast<size_t>(std::max<int64_t>(limit, 0))) {}
  // Succeeds even when bytes are dropped, so a talkative command can run to its end and still
  // deliver an exit code. With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and sets cut_;
  // a write of exactly 2 fits and does not.
  base::Error Write(std::string_view data) override {
    size_t room = limit_ - std::min(limit_, buf_.size());
    if (data.size() > room) cut_ = true;
    buf_.append(data.substr(0, room));
    return {};
  }
  const std::string& str() const { return buf_; }
  bool cut() const { return cut_; }

 private:
  size_t limit_;
  std::string buf_;
  bool cut_ = false;
};

// Writes to a file and refuses to pass the archive limit.
class ArchiveFile final : public base::Writer {
 public:
  // The descriptor is borrowed: the creator of the file closes it.
  explicit ArchiveFile(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override {
    // Checked before writing, so no part of a chunk that would cross the limit reaches the file.
    if (written_ + static_cast<int64_t>(data.size()) > kArchiveLimit)
      return base::Error::New("日志归档超过 64 MiB 上限");
    base::FdWriter w(fd_);
    if (base::Error e = w.Write(data)) return e;
    written_ += static_cast<int64_t>(data.size());
    return {};
  }

 private:
  int fd_;
  int64_t written_ = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whether tar's exit code and complaints say only that some of its file
// patterns matched nothing: GNU tar's "tar: var/log/samba/log.smbd*: Cannot
// stat: No such file or directory" and its closing "Exiting with failure
// status due to previous errors" (exit 2), or BusyBox's "tar: can't open
// '...': No such file or directory" (exit 1).
bool OnlyMissingPatterns(int exit, std::string_view stderr_text) {
  // GNU tar uses 2 and BusyBox 1 for this case; another code, including the -1 that Execute sets
  // when there was no exit code, is a different failure.
  if (exit != 1 && exit != 2) return false;
  bool missing = false;
  for (std::string_view line : base::Split(stderr_text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line == "tar: Exiting with failure status due to previous errors" ||
        line == "tar: Removing leading `/' from member names")
      continue;
    if (line.starts_with("tar: ") && line.ends_with("No such file or directory") &&
        (line.find(": Cannot stat: ") != std::string_view::npos || line.find(": can't open '") != std::string_view::npos)) {
      missing = true;
      continue;
    }
    // One unknown complaint is enough to distrust the run, for example a file that could not be
    // read.
    return false;
  }
  // A failing exit code with no complaint at all is not explained by missing patterns, so silence
  // gives false.
  return missing;
}

// Makes one shell word of s. A single quote cannot be escaped inside single quotes, so the quoting
// is closed, an escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
std::string Quote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// Splits on runs of white space without producing empty fields: "  8  0 " gives "8" and "0". The
// results are views into line and live no longer than its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A final newline does not produce an extra empty line, but blank lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". The views point into text.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      if (from < text.size()) out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

class SSHConnection final : public Connection {
 public:
  explicit SSHConnection(std::unique_ptr<sshx::Client> c) : c_(std::move(c)) {}
  ~SSHConnection() override { (void)Close(); }
  base::Error Close() override {
    // Makes a second Close harmless. It does happen: the Inspection destructor closes the
    // connection, and then this object's own destructor closes it again.
    if (closed_) return {};
    closed_ = true;
    return c_->Close();
  }
  std::string HostKey() const override { return c_->HostKey(); }
  base::Result<int> Run(const base::Context& ctx, std::string_view command, base::Reader* in, base::Writer* out,
                        base::Writer* err) override {
    return c_->Run(ctx, command, in, out, err);
  }

 private:
  std::unique_ptr<sshx::Client> c_;
  bool closed_ = false;
};

// Where one log can be read. The name doubles as the argument to synologdump and as part of the
// evidence id; an empty database means there is none to query, so Logs starts with the dump.
struct LogSource {
  std::string_view name, database, file;
};
constexpr std::array<LogSource, 4> kLogSources = {{
    {"System", "/var/log/synolog/.SYNOSYSLOGDB", "/var/log/messages"},
    {"Connection", "/var/log/synolog/.SYNOCONNDB", "/var/log/connection.log"},
    {"DSM", "/var/log/synolog/.SYNOSYSDB", "/var/log/dsm.log"},
    {"FTP", "", "/var/log/ftp.log"},
}};

// One inspection: the connection, the evidence gathered so far and what is
// known of the account. Used by one thread.
class Inspection {
 public:
  // The context is copied but the request is held by reference, so the caller's Request has to
  // outlive the Inspection.
  Inspection(const base::Context& ctx, const Request& req) : ctx_(ctx), req_(req) {}
  ~Inspection() {
    if (conn_) (void)conn_->Close();
  }

  base::Error Open();
  base::Error IdentifyDevice();
  base::Result<collect::Result> Run();
  const Snapshot& snapshot() const { return snap_; }

 private:
  void Report(int percent, std::string message) const {
    if (req_.progress) req_.progress({.stage = Stage::kDownload, .percent = percent, .message = std::move(message)});
  }
  // Builds the remote command line and reports through with_password whether the password has to
  // be supplied on standard input.
  std::string Wrap(std::string_view command, bool elevated, bool* with_password) const;
  base::Result<Evidence> Execute(std::string_view command, bool elevated, base::Writer& sink);
  // Appends the evidence and returns its index.
  base::Result<size_t> Capture(std::string id, std::string category, std::string target, std::string command,
                               bool elevated);
  size_t Append(Evidence ev);
  base::Error Disks();
  base::Error Logs();
  base::Result<std::string> Archive();  // the archive file to use, or ""

  base::Context ctx_;
  const Request& req_;
  std::unique_ptr<Connection> conn_;
  Snapshot snap_;
  // Both flags are false until Run has probed the account. An elevated command before that would
  // go through sudo even for root.
  bool root_ = false;
  bool nopasswd_ = false;
  // Bytes of output text kept so far, counted against kTextBudget.
  int64_t text_ = 0;
};

base::Error Inspection::Open() {
  // Set before dialling, so that the mode is already in force when the recorder is handed to the
  // connection.
  if (req_.recorder) req_.recorder->SetMetadataOnly(true);
  sshx::Config config{.address = req_.address,
                      .user = req_.user,
                      .password = req_.password,
                      .key = req_.key,
                      .host_key = req_.host_key,
                      .recorder = req_.recorder};
  // A dial function in the request takes the place of the real SSH connection.
  auto c = req_.dial ? req_.dial(ctx_, config) : DialSSH(ctx_, config);
  if (!c.ok()) return c.error();
  conn_ = std::move(*c);
  snap_.started_at = base::FormatRFC3339(std::chrono::system_clock::now());
  return {};
}

std::string Inspection::Wrap(std::string_view command, bool elevated, bool* with_password) const {
  *with_password = false;
  std::string plain = std::string(kPrefix) + std::string(command);
  // Root needs no sudo, and neither does a command that asks for no elevation.
  if (!elevated || root_) return plain;
  // The marker is printed by the elevated shell before the command runs. Seeing it proves that
  // sudo let the shell start, which an exit code alone cannot tell, since sudo's own failure and
  // the command's may share a code. It has to agree with kMarker.
  std::string script = Quote("printf 'KESTROV_SUDO_OK\\n'; " + plain);
  // With -n sudo fails at once instead of waiting for a password that nobody would type.
  if (nopasswd_ || req_.password.empty()) return std::string(kPrefix) + "sudo -n -- sh -c " + script;
  *with_password = true;
  // -S reads the password from standard input, and the empty prompt keeps sudo's question out of
  // the recorded stderr.
  return std::string(kPrefix) + "sudo -S -p '' -- sh -c " + script;
}

// Runs one command and separates two kinds of failure. A command that ran badly or timed out comes
// back as evidence with a status, and the inspection goes on. Cancellation, or sudo not having
// started the command, comes back as an error, which the callers pass up to end the inspection.
base::Result<Evidence> Inspection::Execute(std::string_view command, bool elevated, base::Writer& sink) {
  // A timeout of zero or less means the default of 30 seconds.
  const base::Duration limit = req_.command_timeout.count() > 0 ? req_.command_timeout : std::chrono::seconds(30);
  auto [cctx, cancel] = base::WithTimeout(ctx_, limit);
  bool with_password = false;
  const std::string wrapped = Wrap(command, elevated, &with_password);
  const bool filtered = elevated && !root_;
  MarkerFilter filter(sink);
  LimitedBuffer err(kStderrLimit);
  // Filled only for sudo -S. It is declared out here so that the reader outlives the call to Run
  // that uses it.
  std::optional<base::StringReader> in;
  if (with_password) in.emplace(req_.password + "\n");
  auto r = conn_->Run(cctx, wrapped, in ? &*in : nullptr, filtered ? &filter : &sink, &err);
  base::Error run_err = r.ok() ? base::Error() : r.error();
  if (filtered) {
    // Output shorter than the marker is still held in the filter and is released here. An error
    // from the run itself takes precedence over one from the flush.
    if (base::Error e = filter.Flush(); e && !run_err) run_err = e;
  }
  cancel();

  Evidence ev;
  ev.command = ev.source = std::string(command);
  // -1 stands for no exit code, as after a timeout or a broken connection.
  ev.exit = r.ok() ? *r : -1;
  ev.stderr_text = err.str();
  ev.truncated = err.cut();
  // Asks the caller's context, not cctx. A command that used up its own time is recorded as
  // failed, while a cancelled inspection stops here.
  if (ctx_.Done()) return ctx_.Err();
  if (!filtered || filter.seen()) {
    if (run_err) {
      ev.status = "failed";
      ev.error = "命令执行中断或超时";
    }
    if (ev.exit != 0) ev.status = "failed";
    // Cut stderr outranks a failed status; the exit code and the error text still show the
    // failure.
    if (err.cut()) ev.status = "truncated";
    return ev;
  }
  // sudo did not run the command: nothing elevated can be read.
  if (run_err) return base::Errorf("读取设备时连接中断或超时：{}", run_err);
  // The error ends the inspection, so later commands do not offer the same password to sudo again.
  return redfish::WithHint(base::Errorf("无法取得巡检所需的读取权限：{}", redfish::ErrPermission()),
                           redfish::Kind::kUnknown, std::string(kSudoHint));
}

// Returns an index and not a reference, because a later push_back may move the vector's elements.
// For the same reason callers use their references to evidence only until the next Capture.
size_t Inspection::Append(Evidence ev) {
  // Empty, skipped and truncated evidence count as missing too, not just failed commands.
  if (ev.status != "ok") snap_.status = "partial";
  snap_.evidence.push_back(std::move(ev));
  return snap_.evidence.size() - 1;
}

base::Result<size_t> Inspection::Capture(std::string id, std::string category, std::string target,
                                         std::string command, bool elevated) {
  // Once the budget is spent the command is not run, but it still gets an entry, so a reader sees
  // what was left out.
  if (text_ >= kTextBudget) {
    Evidence ev;
    ev.id = std::move(id);
    ev.category = std::move(category);
    ev.target = std::move(target);
    ev.source = ev.command = std::move(command);
    ev.status = "skipped";
    ev.exit = -1;
    ev.error = "巡检文本已达到 32 MiB 上限";
    return Append(std::move(ev));
  }
  // Only stdout is cut to what remains of the budget: with 100 bytes left it keeps at most 100.
  // Stderr has its own cap in Execute, so text_ can end above the budget, and the check above
  // therefore uses >=.
  LimitedBuffer out(std::min(kStdoutLimit, kTextBudget - text_));
  auto r = Execute(command, elevated, out);
  if (!r.ok()) return r.error();
  Evidence ev = std::move(*r);
  ev.id = std::move(id);
  ev.category = std::move(category);
  ev.target = std::move(target);
  ev.stdout_text = base::ToValidUTF8(out.str());
  ev.stderr_text = base::ToValidUTF8(ev.stderr_text);
  text_ += static_cast<int64_t>(ev.stdout_text.size() + ev.stderr_text.size());
  // smartctl reports disk warnings in the higher bits of its exit code.
  if (ev.category == "smart" && ev.error.empty() && ev.exit >= 0 && (ev.exit & 7) == 0 && SmartOutput(ev.stdout_text))
    ev.status = "ok";
  // A command that succeeded but printed nothing but white space gave no data, which is told apart
  // from a good answer.
  if (ev.status == "ok" && base::TrimSpace(ev.stdout_text).empty()) ev.status = "empty";
  // Comes last so that truncation outranks the statuses chosen above: a cut output is not reported
  // as ok.
  if (out.cut() || ev.truncated) {
    ev.truncated = true;
    ev.status = "truncated";
  }
  return Append(std::move(ev));
}

// Runs without elevation, because the account's rights are not known yet. Results are stored in
// the snapshot's device only after the model and version have been accepted.
base::Error Inspection::IdentifyDevice() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kIdentity = {{
      {"model", "cat /proc/sys/kernel/syno_hw_version"},
      {"version", "cat /etc.defaults/VERSION"},
      {"serial", "cat /proc/sys/kernel/syno_serial"},
      {"hostname", "hostname"},
  }};
  std::map<std::string, std::string, std::less<>> found;
  for (const auto& [id, command] : kIdentity) {
    auto i = Capture(std::string(id), "identity", "", std::string(command), false);
    if (!i.ok()) return i.error();
    const Evidence& ev = snap_.evidence[*i];
    // A command that did not succeed leaves no entry, and the lookups below then yield an empty
    // string.
    if (ev.status == "ok") found[std::string(id)] = std::string(base::TrimSpace(ev.stdout_text));
  }
  std::string version = DSMVersion(found["version"]);
  // Model and version together decide that this is a DSM system. Serial and host name may stay
  // empty.
  if (found["model"].empty() || version.empty()) {
    return redfish::WithHint(
        base::Errorf("没有识别到群晖 DSM，请确认设备类型和 SSH 地址：{}", redfish::ErrNotSupported()),
        redfish::Kind::kUnknown, "请选择群晖 NAS 的 SSH 地址；其他存储设备暂不支持。");
  }
  snap_.device.model = found["model"];
  snap_.device.serial = found["serial"];
  snap_.device.hostname = found["hostname"];
  snap_.device.dsm_version = version;
  snap_.device.host_key = conn_->HostKey();
  return {};
}

base::Error Inspection::Disks() {
  Report(35, "枚举硬盘与读取 SMART");
  auto d = Capture("disks", "disks", "", "synodisk --enum", true);
  if (!d.ok()) return d.error();
  std::vector<std::string> disks = DiskList(snap_.evidence[*d].stdout_text);
  // When synodisk lists nothing usable, the kernel's partition table is read instead, which needs
  // no elevation.
  if (disks.empty()) {
    auto p = Capture("partitions", "disks", "", "cat /proc/partitions", false);
    if (!p.ok()) return p.error();
    disks = DiskList(snap_.evidence[*p].stdout_text);
  }
  // Commands that succeeded without naming a disk would otherwise leave the snapshot looking
  // complete.
  if (disks.empty()) snap_.status = "partial";
  if (disks.size() > kMaxDisks) {
    disks.resize(kMaxDisks);
    snap_.status = "partial";
  }
  snap_.disks = disks;
  // Spreads the progress of the disks over 35 to 65: with four disks the steps are 35, 42, 50 and
  // 57. The minimum of 1 keeps the divisor from being zero.
  const int n = disks.size() < 2 ? 1 : static_cast<int>(disks.size());
  for (size_t j = 0; j < disks.size(); ++j) {
    const std::string& path = disks[j];
    Report(35 + static_cast<int>(j) * 30 / n, "读取硬盘 " + path + " 的健康和 SMART");
    if (auto h = Capture(fmt::format("health_{}", j), "disk_health", path, "synodisk --health " + path, true); !h.ok())
      return h.error();
    std::vector<std::string> devices;
    std::vector<std::string> options;
    // A plain query comes first for SATA and SAS paths, then one with -d sat, for disks whose type
    // smartctl does not detect by itself.
    if (path.find("/nvme") == std::string::npos) {
      devices = {path};
      options = {"", "-d sat "};
    } else {
      // The controller is the path without its namespace: /dev/nvme0n1 becomes /dev/nvme0. It is
      // tried before the namespace, each with -d nvme and then without, so up to four attempts.
      std::string controller = path;
      RE2::Replace(&controller, R"(n\d+$)", "");
      devices = {controller, path};
      options = {"-d nvme ", ""};
    }
    // Attempts that failed before one read the disk stay on record, but
    // the disk was read: they are no missing evidence.
    const std::string status_before = snap_.status;
    bool good = false;
    for (size_t k = 0; k < devices.size() && !good; ++k) {
      for (size_t l = 0; l < options.size() && !good; ++l) {
        // The id tells which attempt this was: smart_2_0_1 is the third disk, its first device and
        // its second option.
        auto s = Capture(fmt::format("smart_{}_{}_{}", j, k, l), "smart", path,
                         "smartctl -i -H -A " + options[l] + devices[k], true);
        if (!s.ok()) return s.error();
        const Evidence& ev = snap_.evidence[*s];
        // Warning bits do not spoil an attempt: exit code 64 has its low three bits clear, so
        // Capture turned it to ok, while 2 stays failed. The text is checked as well, because exit
        // 0 without SMART data should lead to the next attempt.
        good = ev.status == "ok" && SmartOutput(ev.stdout_text);
      }
    }
    // A failed health query happened before status_before was taken, so it still counts after the
    // restore.
    snap_.status = good ? status_before : "partial";
  }
  return {};
}

// Tries up to three sources for each log, from the richest to the plainest: the database,
// synologdump, and the end of the text file. The first that gives usable data ends the search for
// that log.
base::Error Inspection::Logs() {
  Report(70, "采集近期系统与连接日志");
  for (const LogSource& src : kLogSources) {
    const std::string name(src.name);
    if (!src.database.empty()) {
      // The init file is replaced by /dev/null so that the account's own sqlite settings cannot
      // change the output format, and -readonly keeps the query from altering the log database.
      auto db = Capture("log_" + name + "_db", "log", name,
                        fmt::format("sqlite3 -init /dev/null -batch -readonly -header -csv {} 'SELECT * FROM logs "
                                    "ORDER BY rowid DESC LIMIT {};'",
                                    src.database, kLogLines),
                        true);
      if (!db.ok()) return db.error();
      const Evidence& ev = snap_.evidence[*db];
      // With -header a useful answer has a header line and at least one row, so a newline has to
      // remain after trimming. A header alone falls through to the dump.
      if (ev.status == "ok" && base::TrimSpace(ev.stdout_text).find('\n') != std::string_view::npos) continue;
    }
    auto dump = Capture("log_" + name + "_dump", "log", name, "synologdump " + name, true);
    if (!dump.ok()) return dump.error();
    // The dump command takes no line limit, so the stored text is shortened afterwards to the same
    // number of lines as the other sources.
    if (Evidence& ev = snap_.evidence[*dump]; ev.status == "ok") {
      ev.stdout_text = LastLines(ev.stdout_text, kLogLines);
      continue;
    }
    // The last source: whatever comes of it stays on record, and the loop moves to the next log.
    auto file = Capture("log_" + name + "_file", "log", name, fmt::format("tail -n {} {}", kLogLines, src.file), true);
    if (!file.ok()) return file.error();
  }
  return {};
}

base::Result<std::string> Inspection::Archive() {
  Evidence ev;
  // A skipped archive is still recorded, and like other evidence that is not ok it makes the
  // snapshot partial.
  if (req_.skip_archive) {
    ev.source = "selected-var-log";
    ev.command = std::string(kArchiveCommand);
    ev.status = "skipped";
    ev.exit = -1;
    ev.error = "用户选择跳过日志归档";
  } else {
    Report(85, "下载所选系统日志归档");
    auto made = base::CreateTempFile("kestrov-synology-", ".tar.gz");
    if (!made.ok()) return base::Wrap(made.error(), "创建临时文件：");
    const std::string path = made->path;
    const int fd = made->fd;
    // Closes the descriptor on every way out of this block and deletes the file unless keep was
    // set, so a failed download leaves nothing behind.
    struct Remove {
      std::string path;
      int fd;
      bool keep = false;
      ~Remove() {
        (void)base::CloseFd(fd);
        if (!keep) (void)base::RemoveFile(path);
      }
    } tmp{path, fd};
    ArchiveFile file(fd);
    // Calls Execute directly rather than Capture, because the output is binary and goes to the
    // file instead of the evidence. Only its stderr counts against the text budget.
    auto r = Execute(kArchiveCommand, true, file);
    if (!r.ok()) return r.error();
    ev = std::move(*r);
    ev.source = "selected-var-log";
    ev.stderr_text = base::ToValidUTF8(ev.stderr_text);
    text_ += static_cast<int64_t>(ev.stderr_text.size());
    // An error text means the transfer broke off, so the file is not examined and tmp deletes it.
    if (ev.error.empty()) {
      // The file is judged by its content even when tar exited non-zero, since that alone does not
      // make it unusable.
      if (base::Error e = CheckArchive(path)) {
        ev.status = "failed";
        ev.error = "日志归档缺失、超限或不完整";
      } else {
        // tar exits non-zero when a pattern matched nothing (a unit without
        // Samba logs): the archive is complete and used. Any other complaint
        // keeps the status its exit code gave.
        ev.artifact = std::string(kArchiveName);
        tmp.keep = true;
        // Only failed is lifted to ok. If stderr was truncated the status stays, because the part
        // that was cut might hold another complaint.
        if (ev.status == "failed" && OnlyMissingPatterns(ev.exit, ev.stderr_text)) ev.status = "ok";
      }
    }
    ev.id = "var_log";
    ev.category = "archive";
    Append(std::move(ev));
    // From here the caller owns the file and has to delete it; tmp only closes the descriptor.
    if (tmp.keep) return path;
    return std::string();
  }
  ev.id = "var_log";
  ev.category = "archive";
  Append(std::move(ev));
  return std::string();
}

base::Result<collect::Result> Inspection::Run() {
  Report(0, "识别群晖 NAS");
  if (base::Error e = IdentifyDevice()) return e;

  auto uid = Capture("uid", "access", "", "id -u", false);
  if (!uid.ok()) return uid.error();
  // Without a known user id there is no telling whether sudo is needed, so the run ends here.
  if (const Evidence& ev = snap_.evidence[*uid]; ev.status != "ok") {
    return base::Errorf("无法确认巡检账号权限：{}", redfish::ErrPermission());
  } else {
    root_ = base::TrimSpace(ev.stdout_text) == "0";
  }
  if (!root_) {
    const std::string status_before = snap_.status;
    // Passed as not elevated because the command brings its own sudo; Wrap would otherwise put a
    // second one around it.
    auto s = Capture("sudo", "access", "", "sudo -n -- id -u", false);
    if (!s.ok()) return s.error();
    Evidence& ev = snap_.evidence[*s];
    nopasswd_ = ev.status == "ok" && base::TrimSpace(ev.stdout_text) == "0";
    // The probe is only the first of two ways: with a password, sudo -S is
    // the second, and a probe that found no password-less sudo is no
    // missing evidence. It stays on record as it ran.
    if (!nopasswd_ && !req_.password.empty()) snap_.status = status_before;
    // sudo -S takes one line as the password, so "ab\ncd" would be offered as "ab". This matters
    // only when the password will be sent, hence the check on nopasswd_.
    if (!nopasswd_ && req_.password.find_first_of("\r\n") != std::string::npos)
      return base::Errorf("密码包含换行，无法安全用于 sudo；请改用已有免密 sudo 权限的账号：{}",
                          redfish::ErrPermission());
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMetrics = {{
      {"df", "df -P -k"},
      {"memory", "cat /proc/meminfo"},
      {"load", "cat /proc/loadavg"},
      {"cpu", "getconf _NPROCESSORS_ONLN"},
      {"raid", "cat /proc/mdstat"},
      {"uptime", "cat /proc/uptime"},
      {"clock", "date '+%Y-%m-%dT%H:%M:%S%z'"},
  }};
  // The seven metrics report 10, 13 and so on up to 28, which stays below the 35 where Disks
  // begins.
  int percent = 10;
  for (const auto& [id, command] : kMetrics) {
    Report(percent, "采集容量与系统状态");
    percent += 3;
    if (auto m = Capture(std::string(id), "metrics", "", std::string(command), false); !m.ok()) return m.error();
  }
  if (base::Error e = Disks()) return e;
  if (base::Error e = Logs()) return e;
  auto archive = Archive();
  if (!archive.ok()) return archive.error();
  // Takes over the archive file from Archive and deletes it on each later return, whether or not
  // the save succeeds.
  struct Remove {
    std::string path;
    ~Remove() {
      if (!path.empty()) (void)base::RemoveFile(path);
    }
  } used{*archive};

  // Has to be set before the JSON is built below. The text is made once, so later changes to the
  // snapshot would not be in the package.
  snap_.finished_at = base::FormatRFC3339(std::chrono::system_clock::now());
  if (ctx_.Done()) return ctx_.Err();
  const std::string json = base::MarshalIndent(snap_.ToJson());

  // Records the host without its port; an address that cannot be split is recorded as given.
  auto host = sshx::HostPort(req_.address);
  collect::Job job;
  job.device = {.type = "storage",
                .vendor = "Synology",
                .model = snap_.device.model,
                .serial = snap_.device.serial,
                .hostname = snap_.device.hostname,
                .address = host.ok() ? host->host : req_.address,
                .os = "DSM " + snap_.device.dsm_version,
                .controller = {.type = "DSM", .firmware = snap_.device.dsm_version}};
  job.store = req_.store;
  job.progress = req_.progress;
  // Captures locals by reference, so it may be called only while this function runs.
  auto write = [&](base::Writer& w) -> base::Error {
    base::ZipWriter zip(w);
    if (base::Error e = zip.Add("inspection.json", json)) return e;
    if (!used.path.empty()) {
      auto fd = base::OpenFd(used.path, base::kOpenRead);
      if (!fd.ok()) return base::Wrap(fd.error(), "打开日志归档：");
      auto st = base::StatFd(*fd);
      base::FdReader in(*fd);
      base::Error e = zip.AddFrom(kArchiveName, in, st.ok() ? st->size : 0);
      (void)base::CloseFd(*fd);
      // Looked at after the descriptor is closed, so the error path does not leak it.
      if (e) return e;
    }
    // A run cancelled while the package was being written ends in an error instead of a finished
    // zip.
    if (ctx_.Done()) return ctx_.Err();
    return zip.Close();
  };
  auto result = job.Save({.type = std::string(kLogType), .method = "ssh"}, kFileName, write);
  if (!result.ok()) return result.error();
  result->ssh_host_key = snap_.device.host_key;
  // Missing parts do not fail the collection: the package is kept and the result carries a
  // warning.
  if (snap_.status == "partial") {
    result->warnings.push_back(std::string(kPartialWarning));
    job.Report(Stage::kDone, 100, "巡检数据已保存，部分项目缺失；详情见包内 inspection.json");
  } else {
    job.Report(Stage::kDone, 100, "巡检数据已保存，可导出离线包交给 Kestrovan 分析");
  }
  return result;
}

// Reads a gzip stream as plain bytes, at most limit of them.
struct GzipSource {
  // Borrowed: CheckArchive opens and closes it. It also has to initialise z and set init and limit
  // before the first Next.
  int fd = -1;
  z_stream z{};
  bool init = false;
  bool end = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(65536);
  std::vector<char> out = std::vector<char>(65536);
  int64_t total = 0;
  int64_t limit = 0;
  base::Error err;

  ~GzipSource() {
    if (init) inflateEnd(&z);
  }
  // Fills out; 0 at the end of the stream or of the limit; -1 on error.
  la_ssize_t Next() {
    // Errors are sticky: once err is set, further calls return -1 without touching the stream.
    if (end || err) return err ? -1 : 0;
    // Reaching the limit looks like a normal end to the caller, who has to compare total with
    // limit to tell the two apart.
    if (total >= limit) return 0;
    // The last piece is shortened to fit: with a limit of 100000 and 65536 already delivered,
    // 34464 bytes are asked for.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), limit - total));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(want);
    // Goes on until there is at least one byte of output, because returning 0 would tell the
    // reader that the data has ended.
    while (z.avail_out == want) {
      if (z.avail_in == 0) {
        auto r = base::ReadFd(fd, in.data(), in.size());
        if (!r.ok()) {
          err = base::Wrap(r.error(), "读取归档：");
          return -1;
        }
        const size_t n = *r;
        // The file ended before the gzip stream did, so the download is incomplete.
        if (n == 0) {
          err = base::Error::New("gzip 数据不完整");
          return -1;
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        if (z.avail_in == 0) {
          auto r = base::ReadFd(fd, in.data(), in.size());
          const size_t n = r.ok() ? *r : 0;
          if (n > 0) {
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
          }
        }
        if (z.avail_in == 0) {
          // Bytes unpacked in this call are still returned below; the next call sees end and
          // returns 0.
          end = true;
          break;
        }
        // Keeps the unread input and starts on the next header. Trailing bytes that are no gzip
        // member therefore fail in inflate instead of being ignored.
        inflateReset(&z);
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible with the input at hand, so the loop
      // goes round for more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = base::Error::New(fmt::format("gzip 数据有误：{}", z.msg ? z.msg : "?"));
        return -1;
      }
    }
    size_t got = want - z.avail_out;
    total += static_cast<int64_t>(got);
    return static_cast<la_ssize_t>(got);
  }
};

}  // namespace

base::Result<std::unique_ptr<Connection>> DialSSH(const base::Context& ctx, const sshx::Config& config) {
  auto c = sshx::Dial(ctx, config);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Connection>(new SSHConnection(std::move(*c)));
}

base::OrderedJson Identity::ToJson() const {
  return {{"vendor", vendor}, {"model", model}, {"serial", serial}, {"hostname", hostname}, {"dsm_version", dsm_version}};
}

// Target, error and artifact are left out when empty; the other fields are present even if they
// hold nothing.
base::OrderedJson Evidence::ToJson() const {
  base::OrderedJson j;
  j["id"] = id;
  j["category"] = category;
  if (!target.empty()) j["target"] = target;
  j["source"] = source;
  j["command"] = command;
  j["status"] = status;
  j["exit"] = exit;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  if (!error.empty()) j["error"] = error;
  j["truncated"] = truncated;
  if (!artifact.empty()) j["artifact"] = artifact;
  return j;
}

base::OrderedJson Snapshot::ToJson() const {
  base::OrderedJson ev = base::OrderedJson::array();
  for (const Evidence& e : evidence) ev.push_back(e.ToJson());
  base::OrderedJson j;
  j["schema"] = std::string(kSchema);
  j["started_at"] = started_at;
  j["finished_at"] = finished_at;
  j["device"] = device.ToJson();
  j["status"] = status;
  j["log_lines"] = kLogLines;
  j["disks"] = disks;
  j["evidence"] = std::move(ev);
  return j;
}

// Holds back the start of the output until it can be compared with the marker, then lets the rest
// through unchanged. The marker may arrive in pieces: "KES" is held, and a following
// "TROV_SUDO_OK\nabc" completes it and passes on "abc".
base::Error MarkerFilter::Write(std::string_view data) {
  if (decided_) return next_.Write(data);
  size_t i = 0;
  while (i < data.size() && held_.size() < kMarker.size()) {
    held_.push_back(data[i++]);
    if (held_.back() == '\n') break;
  }
  // Decides at the first newline or at the marker's length, whichever comes first, so little is
  // ever held. Anything that is not the marker goes on to the next writer, and seen stays false.
  if (!held_.empty() && (held_.back() == '\n' || held_.size() == kMarker.size())) {
    decided_ = true;
    if (held_ == kMarker) {
      seen_ = true;
    } else if (base::Error e = next_.Write(held_)) {
      return e;
    }
    held_.clear();
  }
  if (i < data.size()) return next_.Write(data.substr(i));
  return {};
}

// Call it when the command has ended. Output such as "abc", too short to decide on and without a
// newline, would otherwise be lost.
base::Error MarkerFilter::Flush() {
  if (decided_ || held_.empty()) return {};
  decided_ = true;
  std::string held = std::move(held_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  held_.clear();
  return next_.Write(held);
}

// Understands two layouts: "Disk path: /dev/sda" with three fields, and a partition table row such
// as "8 0 976762584 sda" with four. Returns full /dev paths in order of first appearance, without
// duplicates.
std::vector<std::string> DiskList(std::string_view output) {
  // Matches whole disks and rejects partitions such as sda1 or nvme0n1p1, as well as the table's
  // heading. It also limits paths to letters, digits and slashes, which Disks relies on when it
  // puts them unquoted into shell commands.
  static const RE2 kDisk(R"(^(?:/dev/)?(?:sd[a-z]+|sata\d+|sas\d+|nvme\d+n\d+)$)");
  std::vector<std::string> out;
  for (std::string_view line : Lines(output)) {
    auto f = Fields(line);
    std::string_view candidate;
    if (f.size() == 3 && f[0] == "Disk" && f[1] == "path:") candidate = f[2];
    else if (f.size() == 4) candidate = f[3];
    if (candidate.empty() || !RE2::FullMatch(candidate, kDisk)) continue;
    std::string path = candidate.starts_with("/dev/") ? std::string(candidate) : "/dev/" + std::string(candidate);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

// Turns the key="value" lines of the version file into one string: 7.2.1, 69057 and 5 give
// 7.2.1-69057-Update5. An empty result means no productversion was found, which IdentifyDevice
// takes as not being DSM.
std::string DSMVersion(std::string_view version_file) {
  std::map<std::string, std::string, std::less<>> kv;
  for (std::string_view line : Lines(version_file)) {
    line = base::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    auto strip = [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\r'; };
    while (!value.empty() && strip(value.front())) value.remove_prefix(1);
    while (!value.empty() && strip(value.back())) value.remove_suffix(1);
    // A repeated key keeps its last value.
    kv[std::string(line.substr(0, eq))] = std::string(value);
  }
  std::string v = kv["productversion"];
  if (v.empty()) return "";
  if (!kv["buildnumber"].empty()) v += "-" + kv["buildnumber"];
  // A fix number of 0 means no update is installed and adds no suffix.
  if (const std::string& fix = kv["smallfixnumber"]; !fix.empty() && fix != "0") v += "-Update" + fix;
  return v;
}

// Looks for headings smartctl prints once it has read a disk: the attribute table, the health
// verdict, or the NVMe health section. One of them is enough.
bool SmartOutput(std::string_view text) {
  return text.find("ID#") != std::string_view::npos || text.find("SMART overall-health") != std::string_view::npos ||
         text.find("SMART/Health Information") != std::string_view::npos;
}

std::string LastLines(std::string_view text, size_t n) {
  // Without this the final newline would count as an extra empty line. "a\nb\nc\n" with n = 2
  // gives "b\nc\n".
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (;;) {
    size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

// Reads the whole archive without extracting it, to prove that it is complete and within limits.
// The limits bind both the unpacked stream and the number and declared sizes of the entries, so a
// small file cannot unpack without bound.
base::Error CheckArchive(const std::string& path, ArchiveLimits limits) {
  GzipSource src;
  auto opened = base::OpenFd(path, base::kOpenRead);
  if (!opened.ok()) return base::Wrap(opened.error(), "打开归档：");
  src.fd = *opened;
  struct Close {
    int fd;
    ~Close() { (void)base::CloseFd(fd); }
  } closer{src.fd};
  // Adding 16 to the window size makes zlib accept the gzip format only.
  if (inflateInit2(&src.z, 16 + MAX_WBITS) != Z_OK) return base::Error::New("gzip 初始化失败");
  src.init = true;
  // One byte more than allowed, so that reaching the limit means too much: with 1000 allowed, a
  // stream of 1000 bytes ends below 1001, and a longer one stops at 1001 and is rejected. The
  // stream includes tar headers and padding.
  src.limit = limits.content + 1;
  // The header is read before the tar: a file that is no gzip fails here.
  archive* a = archive_read_new();
  std::unique_ptr<archive, int (*)(archive*)> guard(a, archive_read_free);
  // No decompression filter is enabled, because GzipSource unpacks and counts the bytes before
  // libarchive sees them.
  archive_read_support_format_tar(a);
  auto reader = [](archive*, void* self, const void** buf) -> la_ssize_t {
    auto* s = static_cast<GzipSource*>(self);
    la_ssize_t n = s->Next();
    *buf = s->out.data();
    return n;
  };
  if (archive_read_open(a, &src, nullptr, reader, nullptr) != ARCHIVE_OK) {
    // The source's own error comes first, as libarchive would report only its consequence.
    if (src.err) return src.err;
    if (src.total == 0) return base::Error::New("归档为空");
    return base::Error::New(fmt::format("读取归档：{}", archive_error_string(a) ? archive_error_string(a) : "?"));
  }
  int64_t entries = 0, declared = 0;
  std::vector<char> buf(65536);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings still leave a usable entry and are tolerated.
    if (rc < ARCHIVE_WARN) {
      if (src.err) return src.err;
      // At the limit libarchive sees what looks like a cut-off tar, so the real reason is given
      // here.
      if (src.total >= src.limit) return base::Error::New("归档解压后超过巡检限制");
      return base::Error::New(fmt::format("读取归档：{}", archive_error_string(a) ? archive_error_string(a) : "?"));
    }
    ++entries;
    int64_t size = archive_entry_size(e);
    // Declared sizes are added up before the data is read: entries of 600 and 500 bytes against
    // 1000 are rejected at the second header.
    if (entries > limits.entries || size < 0 || (declared += size) > limits.content)
      return base::Error::New("归档超过巡检限制");
    // The data is read and dropped, so that damage inside an entry shows up here.
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (src.err) return src.err;
        if (src.total >= src.limit) return base::Error::New("归档解压后超过巡检限制");
        return base::Error::New(fmt::format("读取归档：{}", archive_error_string(a) ? archive_error_string(a) : "?"));
      }
    }
  }
  if (entries == 0) return base::Error::New("归档为空");
  // libarchive may stop at the tar's end mark. Reading on to the end of the gzip stream lets zlib
  // verify the checksum and counts whatever follows against the limit.
  while (src.Next() > 0) {
  }
  if (src.err) return src.err;
  if (src.total >= src.limit) return base::Error::New("归档解压后超过巡检限制");
  return {};
}

// Stops after the identity commands, so it does not use sudo. The connection is closed when the
// Inspection goes out of scope.
base::Result<Identity> Identify(const base::Context& ctx, const Request& req) {
  Inspection s(ctx, req);
  if (base::Error e = s.Open()) return e;
  if (base::Error e = s.IdentifyDevice()) return e;
  return s.snapshot().device;
}

base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req) {
  // Checked before connecting, so a missing destination costs no session on the device.
  if (!req.store) return base::Error::New("没有设置巡检结果保存位置");
  Inspection s(ctx, req);
  if (base::Error e = s.Open()) return e;
  return s.Run();
}

}  // namespace kestrov::synology

#include "collect/netdev/netdev.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "collect/netdev/bytetext.h"
#include "collect/netdev/redact.h"
#include "redfish/errors.h"
#include "sshx/client.h"

namespace kestrov::netdev {

namespace {

using collect::Stage;

struct Profile {
  std::string vendor, os, log_type, diag;
  std::vector<Answer> answers;
  std::vector<std::string> extra;
  std::string inventory;
  bool privileged = false;
};

const Answer& AnswerA() {
  static const Answer a{R"((?i)(continue|are you sure)\b.*\[y/n\]\s*:?$)", "y\n"};
  return a;
}
const Answer& AnswerB() {
  static const Answer a{R"((?i)save or display\b.*\[y/n\]\s*:?$)", "n\n"};
  return a;
}

enum ProfileId { kIOS, kIOSXE, kNXOS, kMDS, kASA, kVRP, kComware };

const Profile& ProfileOf(ProfileId id) {
  static const std::vector<Profile> profiles = {
      {"Cisco", "IOS", "cisco.ios.showtech", "show tech-support", {}, {"show logging"}, "show inventory", true},
      {"Cisco", "IOS-XE", "cisco.ios.showtech", "show tech-support", {}, {"show logging"}, "show inventory", true},
      {"Cisco", "NX-OS", "cisco.nxos.showtech", "show tech-support", {}, {"show logging logfile"}, "show inventory",
       false},
      {"Cisco", "NX-OS", "cisco.mds.showtech", "show tech-support details", {}, {"show logging logfile"},
       "show inventory", false},
      {"Cisco", "ASA", "cisco.asa.showtech", "show tech-support", {}, {"show logging"}, "show inventory", true},
      {"Huawei", "VRP", "huawei.vrp.diag", "display diagnostic-information", {AnswerA()},
       {"display logbuffer", "display trapbuffer"}, "display esn", false},
      {"H3C", "Comware", "h3c.comware.diag", "display diagnostic-information", {AnswerB(), AnswerA()},
       {"display logbuffer"}, "display device manuinfo", false},
  };
  return profiles[id];
}

enum class Family { kNone, kCisco, kVRP };

// Compiled once per pattern text.
const RE2& Re(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(std::string(pattern), CompileBytes(pattern)).first;
  return *it->second;
}

bool Matches(std::string_view text, std::string_view pattern) { return RE2::PartialMatch(text, Re(pattern)); }

// Group 1 of the first match, trimmed; "" when none.
std::string Sub(std::string_view text, std::string_view pattern) {
  std::string g;
  if (!RE2::PartialMatch(text, Re(pattern), &g)) return "";
  return std::string(base::TrimSpace(g));
}

std::string FirstOf(std::string a, std::string b) { return a.empty() ? b : a; }

base::Error NewRejectedError(std::string command, std::string line) {
  auto d = std::make_shared<RejectedError>();
  d->command = command;
  d->line = line;
  std::string text = fmt::format("设备拒绝执行 {}（{}）", command, line);
  return base::Error::WithDetail(std::move(text), std::move(d));
}

const std::string kNetworkHint =
    "检查管理口 IP、网线和防火墙，确认本机能连上设备的 SSH 端口（默认 22；端口不同时地址写成 10.0.0.1:2222）。";

// Writes through a 64 KiB buffer.
class Buffered final : public base::Writer {
 public:
  explicit Buffered(base::Writer& out) : out_(out) {}
  base::Error Write(std::string_view data) override {
    if (err_) return err_;
    buf_.append(data);
    if (buf_.size() >= 65536) return Flush();
    return {};
  }
  base::Error Flush() {
    if (!err_ && !buf_.empty()) err_ = out_.Write(buf_);
    buf_.clear();
    return err_;
  }

 private:
  base::Writer& out_;
  std::string buf_;
  base::Error err_;
};

struct Facts {
  std::optional<ProfileId> profile;
  std::string vendor, version, model, serial, hostname;
};

// A serial number as printed, without the punctuation of the sentence
// around it ("FHK102KKKKK," in "Processor board ID FHK102KKKKK, with ...");
// the placeholders of an unknown one are no serial.
std::string CleanSerial(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && std::string_view(",.;:)]").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  std::string out(s);
  std::string lower = base::ToLowerASCII(out);
  if (lower == "none" || lower == "n/a" || lower == "unknown" || lower == "-") return "";
  return out;
}

// A model name from a product line: without the words that name the kind of
// box ("Switch", "Routing Switch", "Router") and without a trailing part
// number of the HPE form ("JQ077A").
std::string CleanModel(std::string_view s) {
  std::string m(base::TrimSpace(s));
  for (bool again = true; again;) {
    again = false;
    for (std::string_view tail : {" Routing Switch", " Terabit Router", " Switch", " Router", " Chassis"}) {
      if (m.size() > tail.size() && base::EqualFoldASCII(std::string_view(m).substr(m.size() - tail.size()), tail)) {
        m.resize(m.size() - tail.size());
        again = true;
      }
    }
    std::string part;
    if (RE2::PartialMatch(m, Re(R"(\s([A-Z]{2}\d{3}[A-Z])$)"), &part)) {
      m.resize(m.size() - part.size() - 1);
      again = true;
    }
    m = std::string(base::TrimSpace(m));
  }
  return m;
}

Facts ParseVersion(Family family, std::string_view out) {
  Facts f;
  if (family == Family::kVRP) {
    if (Matches(out, R"((?i)Comware (?:Software|Platform))")) {
      f.profile = kComware;
      f.vendor = Matches(out, R"((?mi)^\s*(HPE|HP)\s+Comware)") ? "HPE" : "H3C";
      // "Version 7.1.070, Release 6710P01-US", "Version 5.20, Feature 6709L25".
      std::string number, kind, build;
      if (RE2::PartialMatch(out, Re(R"((?i)Comware Software,\s*Version\s+([^\s,]+)(?:,\s*(Release|Feature)\s+(\S+))?)"),
                            &number, &kind, &build)) {
        f.version = number + (build.empty() ? "" : " " + kind + " " + build);
      }
      // "HPE FF 5945 32QSFP28 Switch uptime is", "H3C S7510E uptime is".
      f.model = CleanModel(Sub(out, R"((?mi)^\s*(?:H3C|HPE|HP|UNIS)\s+(.+?)\s+uptime is)"));
    } else if (Matches(out, R"((?i)Huawei Versatile Routing Platform|VRP \(R\) software)")) {
      f.profile = kVRP;
      f.vendor = "Huawei";
      // "Version 5.170 (S5720 V200R019C10SPC500)", "Version 8.180 (ATN 910C-B V300R003C10SPC500)":
      // the release in brackets is what an engineer reads as the version;
      // the platform before it may have spaces.
      std::string number, platform, release;
      if (RE2::PartialMatch(out, Re(R"((?i)VRP \(R\) software,\s*Version\s+([^\s(]+)(?:\s*\((?:(.*?)\s+)?(V\d+R\d+\S*?)\))?)"),
                            &number, &platform, &release)) {
        f.version = release.empty() ? number : release;
      }
      // "HUAWEI S5720-28X-SI-AC Routing Switch uptime is", "HUAWEI ATN 910C-B uptime is",
      // "Quidway S7706 Terabit Routing Switch uptime is": the model is what
      // holds the number; marketing words between it and the device kind
      // ("Terabit") are no part of it.
      std::string model = CleanModel(Sub(out, R"((?mi)^\s*(?:HUAWEI|Quidway)\s+(.+?)\s+uptime is)"));
      std::vector<std::string> words;
      for (std::string_view w : base::Split(model, ' ')) {
        if (!w.empty()) words.emplace_back(w);
      }
      while (words.size() > 1 && words.back().find_first_of("0123456789") == std::string::npos) words.pop_back();
      f.model = FirstOf(base::Join(words, " "), std::string(base::TrimSpace(platform)));
    }
    return f;
  }
  const std::string asa = R"((?i)Adaptive Security Appliance Software Version\s+(\S+))";
  const std::string xe1 = R"((?i)Cisco IOS[ -]XE Software,? Version\s+([^\s,]+))";
  const std::string xe2 = R"((?i)IOS-XE Software.*?Version\s+([^\s,]+))";
  const std::string ios = R"((?i)(?:Cisco IOS Software|IOS \(tm\)).*?,\s*Version\s+([^\s,]+))";
  f.vendor = "Cisco";
  if (Matches(out, asa)) {
    f.profile = kASA;
    f.version = Sub(out, asa);
    f.model = Sub(out, R"((?mi)^\s*Hardware:\s*([^,\s]+))");
    f.serial = CleanSerial(Sub(out, R"((?mi)^\s*Serial Number:\s*(\S+))"));
    f.hostname = Sub(out, R"((?m)^(\S+) up \d)");
  } else if (Matches(out, R"((?i)Cisco Nexus Operating System|NX-OS)")) {
    f.profile = Matches(out, R"((?i)\bcisco MDS\b)") ? kMDS : kNXOS;
    f.version = Sub(out, R"((?mi)^\s*(?:NXOS|system):\s+version\s+(\S+))");
    // "cisco Nexus9000 C9396PX Chassis", or on an ACI leaf
    // "cisco N9K-C9396PX ("supervisor")".
    f.model = FirstOf(Sub(out, R"((?mi)^\s*cisco (.+?)\s+[Cc]hassis)"),
                      Sub(out, R"((?mi)^\s*cisco (\S+)\s+\(".*"\)\s*$)"));
    f.serial = CleanSerial(Sub(out, R"((?mi)^\s*Processor [Bb]oard ID\s+(\S+))"));
    f.hostname = Sub(out, R"((?mi)^\s*Device name:\s*(\S+))");
  } else if (Matches(out, xe1) || Matches(out, xe2)) {
    f.profile = kIOSXE;
    f.version = FirstOf(Sub(out, xe1), Sub(out, xe2));
  } else if (Matches(out, ios)) {
    f.profile = kIOS;
    f.version = Sub(out, ios);
  }
  if (f.profile == kIOS || f.profile == kIOSXE) {
    // "Cisco 1801 (MPC8500) processor (revision 0x400) with 118784K/12288K bytes of memory.",
    // "Cisco C921-4P (revision 1.0) with 947200K/101376K bytes of memory.",
    // "cisco IOSv (revision 1.0) with  with 460033K/62464K bytes of memory."
    f.model = FirstOf(Sub(out, R"((?mi)^\s*Model [Nn]umber\s*:\s*(\S+))"),
                      Sub(out, R"((?mi)^cisco (\S+) \(.*\bbytes of (?:physical )?memory)"));
    f.serial = CleanSerial(FirstOf(Sub(out, R"((?mi)^\s*System [Ss]erial [Nn]umber\s*:\s*(\S+))"),
                                   Sub(out, R"((?mi)^\s*Processor [Bb]oard ID\s+([^\s,]+))")));
    f.hostname = Sub(out, R"((?m)^(\S+) uptime is )");
  }
  return f;
}

// The inventory command's output merged in: its serial (and model) where it
// has them.
void MergeInventory(ProfileId p, std::string_view out, Facts& f) {
  std::string model, serial;
  if (p == kVRP) {
    serial = FirstOf(Sub(out, R"((?mi)^\s*ESN of (?:slot|master|chassis|device)[^:]*:\s*(\S+))"),
                     Sub(out, R"((?m)^\s*\d+\s+([0-9A-Z]{16,24})\s*$)"));
  } else if (p == kComware) {
    // The device's own block: "Chassis self" on a chassis (whose slots are
    // cards), else the lines before any block header (a box that names no
    // slot), else the first slot ("Slot 1 CPU 0:" on a box or a stack,
    // "Slot 0:", "slot 0"). Headers vary in indentation, letter case, what
    // follows the number and the colon; the field lines hold a colon with a
    // value after it.
    const RE2& header_re = Re(R"((?i)^(chassis|slot|subslot|fan|power|psu)\b[^:]*:?$)");
    std::vector<std::pair<std::string, std::string>> blocks = {{"", ""}};  // header, body
    for (std::string_view line : base::Split(out, '\n')) {
      std::string_view t = base::TrimSpace(line);
      if (RE2::FullMatch(t, header_re)) {
        std::string h = base::ToLowerASCII(t);
        while (h.ends_with(':')) h.pop_back();
        blocks.emplace_back(std::string(base::TrimSpace(h)), "");
      } else {
        blocks.back().second.append(line).push_back('\n');
      }
    }
    const RE2& serial_re = Re(R"((?mi)^\s*DEVICE_SERIAL_NUMBER\s*:)");
    const std::string* chosen = nullptr;
    for (const auto& [header, body] : blocks) {
      if (header == "chassis self") {
        chosen = &body;
        break;
      }
    }
    if (!chosen && RE2::PartialMatch(blocks.front().second, serial_re)) chosen = &blocks.front().second;
    for (size_t i = 1; !chosen && i < blocks.size(); ++i) {
      if (blocks[i].first.starts_with("slot")) chosen = &blocks[i].second;
    }
    const std::string first_block = chosen ? *chosen : std::string();
    serial = Sub(first_block, R"((?mi)^\s*DEVICE_SERIAL_NUMBER\s*:\s*(\S+))");
    model = CleanModel(Sub(first_block, R"((?mi)^\s*DEVICE_NAME\s*:\s*(.+?)\s*$)"));
    if (base::EqualFoldASCII(model, "none")) model.clear();
    // A name from the inventory only where the version output gave none.
    if (!f.model.empty()) model.clear();
  } else if (!RE2::PartialMatch(out, Re(R"((?i)PID:\s*([^\s,]*)\s*,\s*VID:[^,]*,\s*SN:\s*([^\s,]*))"), &model,
                                &serial)) {
    model.clear();
    serial.clear();
  }
  serial = CleanSerial(serial);
  if (!model.empty()) f.model = model;
  if (!serial.empty()) f.serial = serial;
}

std::string HostFromPrompt(std::string_view prompt) {
  while (!prompt.empty() && (prompt.back() == '>' || prompt.back() == '#' || prompt.back() == ']'))
    prompt.remove_suffix(1);
  while (!prompt.empty() && (prompt.front() == '<' || prompt.front() == '[' || prompt.front() == '~' ||
                             prompt.front() == '*'))
    prompt.remove_prefix(1);
  size_t cut = prompt.find_first_of("/(");
  if (cut != std::string_view::npos && cut != 0) prompt = prompt.substr(0, cut);
  return std::string(prompt);
}

// One conversation with one device.
class Session {
 public:
  explicit Session(const Request& req) : req_(req) {}
  ~Session() { Close(); }

  void Close() {
    if (term_) term_->Close();
    if (conn_.shell) (void)conn_.shell->Close();
    term_.reset();
  }

  void Report(Stage stage, std::string message) const {
    if (req_.progress) req_.progress({.stage = stage, .percent = -1, .message = std::move(message)});
  }

  base::Error Fail(base::Error e) {
    if (req_.recorder && e) req_.recorder->Fail(e);
    Close();
    return e;
  }

  base::Error Open(const base::Context& ctx);
  base::Result<std::string> Capture(const base::Context& ctx, const std::string& command);
  base::Error SaveInto(const base::Context& ctx, const std::string& command, base::Writer& w, const RunOptions& opts);

  const Request& req_;
  Conn conn_;
  std::unique_ptr<RecordingShell> rec_shell_;
  std::unique_ptr<Term> term_;
  std::string host_;
  Family family_ = Family::kNone;
  ProfileId profile_ = kIOS;
  std::string vendor_, version_, model_, serial_, hostname_;
};

base::Error Session::Open(const base::Context& ctx) {
  auto hp = sshx::HostPort(req_.address);
  if (!hp.ok()) return hp.error();
  host_ = hp->host;
  if (req_.recorder) req_.recorder->Begin(host_, {req_.password, req_.enable});

  Report(Stage::kProbe, "SSH 连接 " + hp->host_port);
  sshx::Config cfg{.address = req_.address, .user = req_.user, .password = req_.password, .host_key = req_.host_key};
  auto conn = req_.dial ? req_.dial(ctx, cfg) : DialSSH(ctx, cfg);
  if (!conn.ok()) {
    base::Error e = base::Errorf("SSH 登录：{}", conn.error());
    redfish::Kind k = redfish::KindOf(e);
    if (k == redfish::Kind::kNetwork || k == redfish::Kind::kTimeout)
      e = redfish::WithHint(e, redfish::Kind::kNetwork, kNetworkHint);
    return Fail(e);
  }
  conn_ = std::move(*conn);
  if (req_.recorder) {
    std::string key = conn_.host_key.empty() ? "" : conn_.host_key_type + " " + conn_.host_key;
    req_.recorder->Connected(conn_.server_version, key);
    rec_shell_ = std::make_unique<RecordingShell>(*conn_.shell, *req_.recorder);
  }
  term_ = std::make_unique<Term>(rec_shell_ ? static_cast<Shell&>(*rec_shell_) : *conn_.shell, req_.timing);
  Term& t = *term_;

  Report(Stage::kProbe, "等待命令行提示符");
  if (base::Error e = t.Login(ctx, req_.user, req_.password)) return Fail(base::Errorf("登录命令行：{}", e));

  if (IsVrpPrompt(t.Prompt())) {
    family_ = Family::kVRP;
  } else if (IsCiscoPrompt(t.Prompt())) {
    family_ = Family::kCisco;
  } else {
    return Fail(base::Errorf("提示符“{}”不像 Cisco、华为或新华三的网络设备：{}", Clip(t.Prompt(), 60),
                             redfish::ErrNotSupported()));
  }
  if (family_ == Family::kCisco && !t.Privileged() && !req_.enable.empty()) {
    Report(Stage::kProbe, "进入特权模式");
    if (base::Error e = t.Enable(ctx, req_.enable)) return Fail(e);
  }

  // Paging off: the first candidate the device accepts.
  std::vector<std::string> paging;
  if (family_ == Family::kCisco) {
    paging = {"terminal length 0", "terminal pager 0"};
  } else if (Matches(conn_.server_version, "(?i)comware|h3c")) {
    paging = {"screen-length disable", "screen-length 0 temporary"};
  } else {
    paging = {"screen-length 0 temporary", "screen-length disable"};
  }
  bool paged_off = false;
  for (const auto& cmd : paging) {
    auto out = t.Run(ctx, cmd);
    if (!out.ok()) return Fail(base::Errorf("执行 {}：{}", cmd, out.error()));
    if (Rejected(*out).empty()) {
      paged_off = true;
      break;
    }
  }
  if (!paged_off && req_.recorder) req_.recorder->Note("设备不接受关闭分页的命令，改为自动翻页");

  Report(Stage::kProbe, "识别型号");
  const std::string version_cmd = family_ == Family::kVRP ? "display version" : "show version";
  auto version = Capture(ctx, version_cmd);
  if (!version.ok()) return Fail(base::Errorf("执行 {}：{}", version_cmd, version.error()));
  Facts f = ParseVersion(family_, *version);
  if (!f.profile) {
    std::string first;
    for (size_t from = 0; from < version->size();) {
      size_t nl = version->find('\n', from);
      if (nl == std::string::npos) nl = version->size();
      std::string_view l = base::TrimSpace(std::string_view(*version).substr(from, nl - from));
      if (!l.empty()) {
        first = std::string(l);
        break;
      }
      from = nl + 1;
    }
    return Fail(base::Errorf(
        "{} 的输出里没认出设备的系统（开头是“{}”）。目前支持 Cisco IOS、IOS XE、NX-OS、ASA，华为 VRP，新华三 Comware：{}",
        version_cmd, Clip(first, 80), redfish::ErrNotSupported()));
  }
  profile_ = *f.profile;
  const Profile& p = ProfileOf(profile_);
  auto inv = Capture(ctx, p.inventory);
  if (!inv.ok()) {
    if (!base::As<RejectedError>(inv.error())) return Fail(base::Errorf("执行 {}：{}", p.inventory, inv.error()));
    if (req_.recorder) req_.recorder->Note("读不到序列号：" + inv.error().Text());
  } else {
    MergeInventory(profile_, *inv, f);
  }
  if (f.hostname.empty()) f.hostname = HostFromPrompt(t.Prompt());
  vendor_ = f.vendor;
  version_ = f.version;
  model_ = f.model;
  serial_ = f.serial;
  hostname_ = f.hostname;
  return {};
}

base::Result<std::string> Session::Capture(const base::Context& ctx, const std::string& command) {
  std::string buf;
  auto out = term_->Run(ctx, command, {.sink = [&buf](std::string_view line) {
                                         if (buf.size() < (1 << 20)) {
                                           buf.append(line);
                                           buf.push_back('\n');
                                         }
                                         return base::Error();
                                       }});
  if (!out.ok()) return out.error();
  if (std::string r = Rejected(*out); !r.empty()) return NewRejectedError(command, r);
  size_t nl = buf.find('\n');
  return nl == std::string::npos ? std::string() : buf.substr(nl + 1);
}

base::Error Session::SaveInto(const base::Context& ctx, const std::string& command, base::Writer& w,
                              const RunOptions& opts) {
  Buffered buf(w);
  Redactor redactor;
  RunOptions o = opts;
  o.sink = [&](std::string_view line) -> base::Error {
    std::string masked = redactor.line(line);
    masked.push_back('\n');
    return buf.Write(masked);
  };
  auto out = term_->Run(ctx, command, o);
  if (!out.ok()) return out.error();
  if (std::string r = Rejected(*out); !r.empty()) return NewRejectedError(command, r);
  if (base::Error e = buf.Write(term_->Prompt() + "\n")) return e;
  return buf.Flush();
}

}  // namespace

std::string Identity::Firmware() const { return std::string(base::TrimSpace(os + " " + version)); }

const std::vector<std::string>& RedactionRules() {
  static const std::vector<std::string> rules = {"password", "auth-key", "snmp-community", "ciphertext"};
  return rules;
}

std::string FileName(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return base::Join(words, "-") + ".txt";
}

std::string FmtBytes(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} 字节", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024);
}

base::Error WithHint(const base::Error& err) {
  if (!err || !redfish::HintOf(err).empty()) return err;
  std::string hint;
  switch (redfish::KindOf(err)) {
    case redfish::Kind::kNetwork: hint = kNetworkHint; break;
    case redfish::Kind::kUnsupported:
      hint = "目前支持 Cisco IOS、IOS XE、NX-OS（含 MDS）、ASA 和华为 VRP、新华三 Comware 的命令行。可导出诊断记录发给开发者。";
      break;
    case redfish::Kind::kTimeout:
      hint = "设备长时间没有输出或整理诊断信息较慢（大型 Nexus 可能要几十分钟），可在设置里调大单台超时后重试；反复超时请导出诊断记录发给开发者。";
      break;
    case redfish::Kind::kHostKey:
      hint = "设备的 SSH 主机密钥和上次记录的不一样：可能换过设备或重新生成过密钥，也可能有人冒充这台设备。确认无误后在设备里清除记录的主机密钥再试。";
      break;
    default: return err;
  }
  return redfish::WithHint(err, redfish::Kind::kUnknown, hint);
}

namespace internal {
Identity ReadOutputs(bool display_commands, std::string_view version, std::string_view inventory,
                     std::string_view prompt) {
  Facts f = ParseVersion(display_commands ? Family::kVRP : Family::kCisco, version);
  if (!f.profile) return {};
  MergeInventory(*f.profile, inventory, f);
  if (f.hostname.empty()) f.hostname = HostFromPrompt(prompt);
  return Identity{.vendor = f.vendor,
                  .os = ProfileOf(*f.profile).os,
                  .version = f.version,
                  .model = f.model,
                  .serial = f.serial,
                  .hostname = f.hostname};
}
}  // namespace internal

base::Result<Identity> Identify(const base::Context& ctx, const Request& req) {
  Session s(req);
  if (base::Error e = s.Open(ctx)) return WithHint(e);
  const Profile& p = ProfileOf(s.profile_);
  Identity id{.vendor = s.vendor_,
              .os = p.os,
              .version = s.version_,
              .model = s.model_,
              .serial = s.serial_,
              .hostname = s.hostname_,
              .log_type = p.log_type,
              .host_key = s.conn_.host_key};
  s.Close();
  return id;
}

base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req) {
  Session s(req);
  if (base::Error e = s.Open(ctx)) return WithHint(e);
  const Profile& p = ProfileOf(s.profile_);
  Term& t = *s.term_;
  s.Report(Stage::kProbe, collect::IdentifiedText(s.vendor_, s.model_,
                                                  {{"序列号", s.serial_}, {"", p.os + " " + s.version_}}));
  if (p.privileged && !t.Privileged()) {
    return WithHint(s.Fail(base::Errorf(
        "{} 要在特权模式下执行，但账号登录后在普通模式（提示符“{}”）。请在设备里填写 enable 密码，或给账号配置 privilege 15：{}",
        p.diag, t.Prompt(), redfish::ErrPermission())));
  }
  std::vector<collect::Attachment> attachments;
  for (const auto& cmd : p.extra) {
    s.Report(Stage::kTrigger, "执行 " + cmd);
    base::StringWriter mem;
    base::Error e = s.SaveInto(ctx, cmd, mem, {});
    if (e && base::As<RejectedError>(e)) {
      if (req.recorder) req.recorder->Note("跳过 " + cmd + "：" + e.Text());
      continue;
    }
    if (e) return WithHint(s.Fail(base::Errorf("执行 {}：{}", cmd, e)));
    if (!mem.str().empty()) attachments.push_back({FileName(cmd), mem.str()});
  }

  collect::Job job;
  job.device = {.type = "network",
                .vendor = s.vendor_,
                .model = s.model_,
                .serial = s.serial_,
                .hostname = s.hostname_,
                .address = s.host_,
                .controller = {.type = p.os, .firmware = s.version_}};
  job.store = req.store;
  job.progress = req.progress;
  job.redaction = {.applied = true, .rules = RedactionRules()};
  auto write = [&](base::Writer& w) -> base::Error {
    const auto started = std::chrono::steady_clock::now();
    s.Report(Stage::kTrigger, "执行 " + p.diag + "：设备整理诊断信息要几分钟到几十分钟，期间 CPU 会升高");
    RunOptions o{.idle = t.timing().big, .quiet = t.timing().big_quiet, .answers = p.answers};
    o.progress = [&](int64_t bytes) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      s.Report(Stage::kDownload,
               fmt::format("正在接收 {} 的输出：已收到 {}，用时 {}", p.diag, FmtBytes(bytes), FmtDuration(secs)));
    };
    base::Error e = s.SaveInto(ctx, p.diag, w, o);
    if (const auto* r = base::As<RejectedError>(e)) {
      if (Matches(r->line, "(?i)permission|authoriz|privilege|not allowed") || (p.privileged && !t.Privileged()))
        return base::Errorf("{}。请换用管理员权限的账号：{}", e, redfish::ErrPermission());
      return base::Errorf("{}：{}", e, redfish::ErrNotSupported());
    }
    return e;
  };
  auto result = job.Save({.type = p.log_type, .method = "ssh"}, FileName(p.diag), write, attachments);
  if (!result.ok()) return WithHint(s.Fail(result.error()));
  result->ssh_host_key = s.conn_.host_key;
  s.Close();
  return result;
}

}  // namespace kestrov::netdev

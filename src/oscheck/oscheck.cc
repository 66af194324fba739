#include "oscheck/oscheck.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "base/embedded.h"
#include "base/io.h"
#include "base/text.h"

std::span<const kestrov::base::EmbeddedFile> KestrovOSCheckScripts();

namespace kestrov::oscheck {

namespace {

using collect::Stage;

constexpr std::chrono::seconds kAuxTimeout(120);

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}
constexpr size_t kStderrKeep = 1 << 20;

// Keeps at most limit bytes, the last ones when more arrive.
class TailBuffer final : public base::Writer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view data) override {
    buf_.append(data);
    if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
    return {};
  }
  std::string str() const { return buf_.size() > limit_ ? buf_.substr(buf_.size() - limit_) : buf_; }

 private:
  size_t limit_;
  std::string buf_;
};

// Splits the script's output into lines and hands each over.
class LineSplitter final : public base::Writer {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
  base::Error Write(std::string_view data) override {
    size_t from = 0;
    for (size_t nl; (nl = data.find('\n', from)) != std::string_view::npos; from = nl + 1) {
      partial_.append(data.substr(from, nl - from));
      line_(partial_);
      partial_.clear();
    }
    partial_.append(data.substr(from));
    if (partial_.size() > 65536) {  // no line is that long: hand it over as it is
      line_(partial_);
      partial_.clear();
    }
    return {};
  }
  void Finish() {
    if (!partial_.empty()) line_(partial_);
    partial_.clear();
  }

 private:
  std::function<void(std::string_view)> line_;
  std::string partial_;
};

struct Output {
  std::string out, err;
};

class Inspection {
 public:
  Inspection(const base::Context& ctx, const Request& req, const Script& script)
      : ctx_(ctx), req_(req), script_(script) {}

  base::Result<Result> Run();

 private:
  void Report(Stage stage, std::string message) const {
    if (req_.progress) req_.progress({.stage = stage, .percent = -1, .message = std::move(message)});
  }
  base::Duration AuxLimit() const { return req_.timeout.count() > 0 ? req_.timeout : kAuxTimeout; }
  // One auxiliary command under its own time limit.
  base::Result<Output> Aux(const base::Context& ctx, const std::string& command, std::string_view input = {},
                           bool with_input = false);
  std::string_view Input() const { return sudo_input_ ? std::string_view(sudo_password_) : std::string_view(); }
  void Cleanup();

  base::Context ctx_;
  const Request& req_;
  const Script& script_;
  std::unique_ptr<sshx::Client> client_;
  std::vector<std::string> warnings_;
  std::string prefix_;
  bool sudo_input_ = false;
  std::string sudo_password_;  // the password and a line feed
  std::string tmp_dir_;
  // The archive the script announced, once it finished well; until then the
  // clean-up has to look for what the run may have left.
  std::string archive_;
};

base::Result<Output> Inspection::Aux(const base::Context& ctx, const std::string& command, std::string_view input,
                                     bool with_input) {
  auto [cctx, cancel] = base::WithTimeout(ctx, AuxLimit());
  base::StringWriter out, err;
  std::optional<base::StringReader> in;
  if (with_input) in.emplace(std::string(input));
  auto r = client_->Run(cctx, command, in ? &*in : nullptr, &out, &err);
  cancel();
  if (!r.ok()) return r.error();
  if (*r != 0) return base::Error::New(fmt::format("命令退出码 {}{}", *r, ErrorTail(err.str())));
  return Output{out.str(), err.str()};
}

void Inspection::Cleanup() {
  // The clean-up also runs after the user gave up.
  base::Context bg = base::WithoutCancel(ctx_);
  std::vector<std::string> errors;
  // When the script named its archive, that is all this run left in the
  // output folder: other archives that appeared meanwhile belong to runs
  // that other people started on the same host, and stay.
  std::string listed = archive_;
  if (archive_.empty()) {
    std::string find = fmt::format("find {} -maxdepth 1 -newer {} -name {} -print", Quote(script_.out_dir),
                                   Quote(tmp_dir_), Quote(script_.out_pattern));
    auto found = Aux(bg, "sh -c " + Quote(find));
    if (found.ok()) {
      listed = std::move(found->out);
    } else {
      errors.push_back(found.error().Text());
    }
  }
  if (auto rm = Aux(bg, "rm -rf " + Quote(tmp_dir_)); !rm.ok()) errors.push_back(rm.error().Text());
  for (std::string_view line : Split(listed, '\n')) {
    std::string path(base::TrimSpace(line));
    if (path.empty()) continue;
    if (!SafeToRemove(path, script_.out_dir)) {
      warnings_.push_back(fmt::format("跳过清理可疑路径：{}", base::Quote(path)));
      continue;
    }
    if (auto rm = Aux(bg, prefix_ + "rm -rf " + Quote(path), Input(), sudo_input_); !rm.ok())
      errors.push_back(rm.error().Text());
  }
  if (!errors.empty()) {
    warnings_.push_back(fmt::format("设备上的临时文件可能没有清理干净：{}（可手动删除 {} 及其下残留）",
                                    base::Join(errors, "；"), tmp_dir_));
  }
}

base::Result<Result> Inspection::Run() {
  Report(Stage::kProbe, "连接并登录系统");
  sshx::Config config{.address = req_.address,
                      .user = req_.user,
                      .password = req_.password,
                      .key = req_.key,
                      .host_key = req_.host_key,
                      .recorder = req_.recorder};
  auto c = req_.dial ? req_.dial(ctx_, config) : sshx::Dial(ctx_, config);
  if (!c.ok()) return c.error();
  client_ = std::move(*c);
  struct CloseOnExit {
    sshx::Client* c;
    ~CloseOnExit() { (void)c->Close(); }
  } closer{client_.get()};
  client_->KeepAlive(ctx_, std::chrono::seconds(60));

  // The probe.
  static constexpr std::string_view kProbe =
      "echo \"UNAME=$(uname -s 2>/dev/null)\"; echo \"UID=$(id -u 2>/dev/null)\"; "
      "echo \"HOST=$(hostname 2>/dev/null)\"; . /etc/os-release 2>/dev/null; echo \"OS=$PRETTY_NAME\"; "
      "command -v sudo >/dev/null 2>&1 && echo \"SUDO=yes\" || echo \"SUDO=no\"";
  auto probe = Aux(ctx_, "sh -c " + Quote(kProbe));
  if (!probe.ok()) return base::Errorf("识别系统失败：{}", probe.error());
  std::string uname, host, os;
  bool root = false, sudo = false;
  for (std::string_view line : Split(probe->out, '\n')) {
    line = base::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "UNAME") uname = value;
    else if (key == "UID") root = value == "0";
    else if (key == "HOST") host = value;
    else if (key == "OS") os = value;
    else if (key == "SUDO") sudo = value == "yes";
  }
  if (base::ToLowerASCII(uname) != base::ToLowerASCII(script_.os)) {
    return base::Error::New(fmt::format("这台设备的系统是 {}，不是 {}，请选对巡检脚本或设备",
                                        base::Quote(uname.empty() ? "未知" : uname), script_.title));
  }
  std::string os_text(base::TrimSpace(os));
  Report(Stage::kProbe, "系统 " + (os_text.empty() ? uname : os_text));

  // Privileges.
  if (!root) {
    if (!req_.elevate) {
      warnings_.push_back("当前账号不是 root，也没有选择 sudo 提权，部分硬件和日志信息会缺失。");
    } else if (!sudo) {
      warnings_.push_back("当前账号不是 root，系统上也没有 sudo，部分硬件和日志信息会缺失。");
    } else if (Aux(ctx_, "sudo -n true").ok()) {
      prefix_ = "sudo -n ";
    } else if (!req_.password.empty()) {
      prefix_ = "sudo -S -p '' ";
      sudo_input_ = true;
      sudo_password_ = req_.password + "\n";
    } else {
      warnings_.push_back("当前账号不是 root，sudo 需要密码但没有提供密码，部分硬件和日志信息会缺失。");
    }
  }

  // Upload.
  Report(Stage::kTrigger, "上传巡检脚本");
  auto dir = Aux(ctx_, "mktemp -d /tmp/kestrov-inspect.XXXXXX");
  if (!dir.ok()) return base::Errorf("创建临时目录失败：{}", dir.error());
  std::string tmp(base::TrimSpace(dir->out));
  if (!tmp.starts_with("/")) return base::Error::New(fmt::format("临时目录路径异常：{}", base::Quote(tmp)));
  tmp_dir_ = tmp;
  struct CleanupOnExit {
    explicit CleanupOnExit(Inspection* s) : self(s) {}
    CleanupOnExit(const CleanupOnExit&) = delete;
    CleanupOnExit& operator=(const CleanupOnExit&) = delete;
    ~CleanupOnExit() { self->Cleanup(); }
    Inspection* self;
  };
  auto cleanup = std::make_unique<CleanupOnExit>(this);

  const std::string path = tmp_dir_ + "/" + script_.name;
  if (auto up = Aux(ctx_, "tee " + Quote(path), script_.content, true); !up.ok())
    return base::Errorf("上传脚本失败：{}", up.error());
  auto sum = Aux(ctx_, "cksum " + Quote(path));
  if (!sum.ok()) return base::Errorf("核对脚本失败：{}", sum.error());
  {
    std::vector<std::string_view> fields;
    for (std::string_view f : Split(base::TrimSpace(sum->out), ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    const std::string crc = std::to_string(Cksum(script_.content));
    const std::string len = std::to_string(script_.content.size());
    if (fields.size() < 2 || fields[0] != crc || fields[1] != len) {
      return base::Error::New(fmt::format("上传的脚本校验和不符（本地 {}/{}，设备 {}），已中止", crc, len,
                                          base::Quote(base::TrimSpace(sum->out))));
    }
  }

  // Execute.
  Report(Stage::kGenerating, "开始巡检");
  std::string archive;
  LineSplitter lines([&](std::string_view raw) {
    std::string line = StripControl(raw);
    std::string_view trimmed = base::TrimSpace(line);
    constexpr std::string_view kSaved = "Inspection data saved to ";
    if (line.size() > 24 && line.starts_with(kSaved)) {
      archive = std::string(base::TrimSpace(std::string_view(line).substr(kSaved.size())));
    } else if (line.starts_with("WARNING:")) {
      warnings_.push_back(fmt::format("脚本提示：{}", trimmed));
    } else if (trimmed.ends_with("...")) {
      std::string_view step = base::TrimSpace(trimmed.substr(0, trimmed.size() - 3));
      Report(Stage::kGenerating, std::string(step));
    }
  });
  TailBuffer err(kStderrKeep);
  std::optional<base::StringReader> in;
  if (sudo_input_) in.emplace(sudo_password_);
  const std::string shell = script_.shell.empty() ? "bash" : script_.shell;
  auto ran = client_->Run(ctx_, prefix_ + shell + " " + Quote(path), in ? &*in : nullptr, &lines, &err);
  lines.Finish();
  if (!ran.ok()) return base::Errorf("执行巡检脚本失败：{}", ran.error());
  if (*ran != 0) return base::Error::New(fmt::format("巡检脚本以退出码 {} 结束{}", *ran, ErrorTail(err.str())));
  if (archive.empty())
    return base::Error::New(fmt::format("没有在脚本输出里找到结果文件路径{}", ErrorTail(err.str())));
  const size_t slash = archive.rfind('/');
  if (!archive.starts_with("/") || archive.substr(0, slash == 0 ? 1 : slash) != script_.out_dir)
    return base::Error::New(fmt::format("脚本给出的结果路径异常：{}", base::Quote(archive)));
  const std::string base_name = archive.substr(slash + 1);
  archive_ = archive;

  // Download.
  Report(Stage::kDownload, "取回结果");
  collect::Job job;
  job.device = req_.device;
  if (job.device.type.empty()) job.device.type = "os";
  if (job.device.os.empty()) job.device.os = os_text;
  if (job.device.hostname.empty()) job.device.hostname = host;
  if (job.device.serial.empty()) job.device.serial = SerialFromArchive(base_name, host);
  if (job.device.host_ip.empty()) job.device.host_ip = req_.address;
  job.store = req_.store;
  job.progress = req_.progress;
  auto write = [&](base::Writer& w) -> base::Error {
    std::optional<base::StringReader> pw;
    if (sudo_input_) pw.emplace(sudo_password_);
    base::StringWriter discard;
    auto r = client_->Run(ctx_, prefix_ + "cat " + Quote(archive), pw ? &*pw : nullptr, &w, &discard);
    if (!r.ok()) return r.error();
    if (*r != 0) return base::Error::New(fmt::format("读取结果文件失败，退出码 {}", *r));
    return {};
  };
  auto saved = job.Save({.type = script_.log_type, .method = "ssh"}, base_name, write);
  if (!saved.ok()) return saved.error();
  Result result;
  result.result = std::move(*saved);
  result.host_key = client_->HostKeyType() + " " + client_->HostKey();
  result.result.ssh_host_key = client_->HostKey();
  cleanup.reset();  // its warnings belong to the result
  result.warnings = warnings_;
  result.result.warnings = warnings_;
  return result;
}

}  // namespace

std::vector<Script> Scripts() {
  static const std::array<Script, 1> kCatalogue = {{
      {.os = "linux",
       .name = "linux-check-v2.0.0.sh",
       .version = "2.0.0",
       .schema = "kestrov.linux.inspection/1",
       .title = "Linux",
       .shell = "bash",
       .log_type = "kestrov.linux.pm",
       .out_dir = "/tmp",
       .out_pattern = "*.check-*"},
  }};
  std::vector<Script> out;
  for (Script s : kCatalogue) {
    const base::EmbeddedFile* f = base::FindEmbedded(KestrovOSCheckScripts(), s.name);
    if (!f) continue;
    s.content = f->data;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Script> ScriptFor(std::string_view os) {
  for (Script& s : Scripts()) {
    if (s.os == os) return s;
  }
  return std::nullopt;
}

std::string SHA256(const Script& s) { return base::Sha256Hex(s.content); }

std::string StripControl(std::string_view text) {
  std::string out;
  if (text.find('\x1b') == std::string_view::npos) {
    out = text;
  } else {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        size_t j = i + 2;
        while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E)) ++j;
        i = j;  // the final byte goes too; past the end when none came
        continue;
      }
      out.push_back(text[i]);
    }
  }
  while (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

std::string ErrorTail(std::string_view text) {
  std::string clean = StripControl(text);
  std::vector<std::string> lines;
  for (std::string_view line : Split(base::TrimSpace(clean), '\n')) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  if (lines.empty()) return "";
  size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  return "：" + base::Join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "；");
}

std::string Quote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

uint32_t Cksum(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  auto feed = [&](unsigned char b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
  for (char c : data) feed(static_cast<unsigned char>(c));
  for (uint64_t n = data.size(); n > 0; n >>= 8) feed(static_cast<unsigned char>(n & 0xFF));
  return ~crc;
}

std::string SerialFromArchive(std::string_view base, std::string_view host) {
  size_t at = base.find(".check-");
  if (at == std::string_view::npos) at = base.find(".pm-");
  if (at == std::string_view::npos) return "";
  std::string_view part = base.substr(0, at);
  std::string_view serial;
  if (!host.empty() && part.starts_with(std::string(host) + ".")) {
    serial = part.substr(host.size() + 1);
  } else {
    size_t dot = part.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    serial = part.substr(dot + 1);
  }
  serial = base::TrimSpace(serial);
  if (serial.empty() || base::ToLowerASCII(serial) == "notavailable") return "";
  return std::string(serial);
}

bool SafeToRemove(std::string_view path, std::string_view out_dir) {
  if (!path.starts_with("/")) return false;
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view dir = p.substr(0, slash == 0 ? 1 : slash);
  std::string_view base = p.substr(slash + 1);
  if (dir != out_dir || base.empty() || base == "." || base == "..") return false;
  return base.find(".check-") != std::string_view::npos || base.find(".pm-") != std::string_view::npos;
}

base::Result<Result> Run(const base::Context& ctx, const Request& req, const Script& script) {
  Inspection s(ctx, req, script);
  return s.Run();
}

}  // namespace kestrov::oscheck

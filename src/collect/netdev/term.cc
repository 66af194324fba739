/*
 * Holds a conversation with a device's command line over a Shell. A reader thread moves chunks
 * from the shell into a bounded queue; wait(), on the caller's thread, takes them out, turns them
 * into lines with the cleaner and asks a step function what to do about the line still unfinished.
 * Login, Enable and Run each supply such a step and differ mainly in what they answer and when
 * they count as done. Login has to come first, because it learns the prompt that Run later
 * compares with.
 */
#include "collect/netdev/term.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>

#include "base/io.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "collect/netdev/bytetext.h"
#include "redfish/errors.h"
#include "sshx/errors.h"

namespace kestrov::netdev {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Most of these are tried on the unfinished line the device is showing; refusal is tried on
// completed lines. Match searches anywhere in the text, so a pattern that must cover the whole
// line carries its own ^ and $.
struct Patterns {
  // No spaces are allowed and the first character must be a letter or digit: "nx(config-if)#"
  // matches, "sw 1#" and "--More--" do not.
  std::unique_ptr<RE2> cisco = CompileBytes(R"(^[A-Za-z0-9][\w.\-/:@()]*[>#]$)");
  // Takes "<HUAWEI>" as well as "[~HUAWEI-GE0/0/1]", where a ~ or * may follow the opening
  // bracket.
  std::unique_ptr<RE2> vrp = CompileBytes(R"(^[<\[][~*]?[^\s<>\[\]]+[>\]]$)");
  // Matches "--More--", "<--- More --->" and "--(more 45%)--", with nothing else on the line.
  std::unique_ptr<RE2> more = CompileBytes(R"((?i)^\s*<?-+\s*\(?more(\s+\d+%)?\)?\s*-+>?$)");
  std::unique_ptr<RE2> yes_no =
      CompileBytes(R"((?i)(\[\s*y(es)?\s*/\s*n(o)?\s*\]|\(\s*y(es)?\s*/\s*n(o)?\s*\)|\[confirm\])\s*[:?]?$)");
  std::unique_ptr<RE2> user = CompileBytes(R"((?i)(user\s*name|login)\s*:$)");
  std::unique_ptr<RE2> password = CompileBytes(R"((?i)password\s*:$)");
  // "Enter old password:" matches this and the plain password pattern, so this one has to be tried
  // first.
  std::unique_ptr<RE2> password_change =
      CompileBytes(R"((?i)(old|new|current|retype|confirm)\s+password\s*:$|enter (the )?(old|new) password)");
  std::unique_ptr<RE2> refusal = CompileBytes(
      R"((?i)^\s*(%|error:|\^?\s*error\b)|unrecognized command|invalid (input|command)|incomplete command|ambiguous command|permission denied|not authorized|authorization failed|do not have permission)");
  struct LoginAnswer {
    std::unique_ptr<RE2> re;
    std::string reply;
  };
  // Questions Login can answer by itself. Offers to change the password are declined and a "press
  // any key" line gets a bare line end; the first pattern that matches decides.
  LoginAnswer login_answers[3] = {
      {CompileBytes(R"((?i)change\s+(it\s+)?now\?\s*\[y/n\]\s*:?$)"), "N\n"},
      {CompileBytes(R"((?i)(change|modify|update)\b.*password.*\[y/n\]\s*:?$)"), "N\n"},
      {CompileBytes(R"((?i)press\s+(any\s+key|return|enter)\b.*$)"), "\n"},
  };
};

// The patterns are compiled once, on first use, and then shared by all Terms; initialisation of a
// function's static is thread-safe.
const Patterns& P() {
  static const Patterns p;
  return p;
}

bool Match(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

base::Error AuthError(std::string text) {
  return base::Error::WithDetail(std::move(text), nullptr, {sshx::ErrBadCredentials()});
}

// The IdleError detail lets Login and Run recognise silence with base::As, and the ErrTimeout
// class lets callers test for it with base::Is. The text shows a clipped line, the detail keeps it
// whole.
base::Error NewIdleError(Duration idle, std::string_view partial) {
  std::string text = fmt::format("设备 {} 没有任何输出", FmtDuration(idle));
  if (!partial.empty()) text += "，最后显示的是“" + Clip(partial, 120) + "”";
  auto d = std::make_shared<IdleError>();
  d->idle = idle;
  d->partial = std::string(partial);
  return base::Error::WithDetail(std::move(text), std::move(d), {redfish::ErrTimeout()});
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

}  // namespace

// Changes a copy, so the caller's Timing stays as given. A quiet of -1 s becomes 500 ms, while a
// command of 5 s is kept.
Timing Timing::WithDefaults() const {
  Timing t = *this;
  auto def = [](Duration& d, Duration v) {
    if (d.count() <= 0) d = v;
  };
  def(t.quiet, 500ms);
  def(t.big_quiet, 2s);
  def(t.login, 30s);
  def(t.command, 120s);
  def(t.big, 600s);
  def(t.progress, 2s);
  return t;
}

bool IsCiscoPrompt(std::string_view line) { return Match(*P().cisco, line); }
bool IsVrpPrompt(std::string_view line) { return Match(*P().vrp, line); }
bool IsPrompt(std::string_view line) { return IsCiscoPrompt(line) || IsVrpPrompt(line); }

// out.lines leaves out the echo, and the search covers the lines kept in out.head.
std::string Rejected(const Output& out) {
  if (out.lines > 8) return "";
  for (const auto& line : out.head) {
    // Carets and spaces are stripped because the pattern expects "%" or "error:" at the start. A
    // marker line such as "  ^^^  " becomes empty and is passed over.
    std::string_view t = line;
    while (!t.empty() && (t.front() == '^' || t.front() == ' ')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '^' || t.back() == ' ')) t.remove_suffix(1);
    if (!t.empty() && Match(*P().refusal, t)) return std::string(base::TrimSpace(line));
  }
  return "";
}

std::string FmtDuration(Duration d) {
  using std::chrono::duration_cast;
  if (d < 1s) return base::FormatDuration(d);
  if (d < 1min) {
    // Adding half a second before the cast rounds to the nearest second: 1499 ms becomes 1999 ms
    // and then 1, 1500 ms becomes 2.
    auto secs = duration_cast<std::chrono::seconds>(d + 500ms).count();
    return fmt::format("{} 秒", secs);
  }
  if (d < 1h) {
    auto mins = duration_cast<std::chrono::minutes>(d);
    if (d == mins) return fmt::format("{} 分钟", mins.count());
    return fmt::format("{} 分 {} 秒", mins.count(), duration_cast<std::chrono::seconds>(d - mins).count());
  }
  // Seconds are dropped from here on: 3725 s is 1 hour and 125 s, shown as 1 hour 2 minutes.
  auto hours = duration_cast<std::chrono::hours>(d);
  return fmt::format("{} 小时 {} 分", hours.count(), duration_cast<std::chrono::minutes>(d - hours).count());
}

// The thread starts in the body, when the members it shares and the timing are already set up.
Term::Term(Shell& shell, Timing timing) : shell_(shell), timing_(timing.WithDefaults()) {
  reader_ = std::jthread([this] { readLoop(); });
}

// The order matters: Close sets quit_ and wakes a reader waiting for room in the queue, closing
// the shell wakes one blocked in Read, and only then can the join return.
Term::~Term() {
  Close();
  (void)shell_.Close();
  if (reader_.joinable()) reader_.join();
}

void Term::Close() {
  std::lock_guard lock(mu_);
  quit_ = true;
  writable_.notify_all();
}

// Runs on the reader thread. Read is called without the lock, so a silent device does not block
// the caller's thread on mu_.
void Term::readLoop() {
  for (;;) {
    std::string buf(32768, '\0');
    auto n = shell_.Read(buf);
    std::unique_lock lock(mu_);
    if (quit_) return;
    if (!n.ok() || *n == 0) {
      // A read of zero bytes is stored as ErrEOF. The error is set under the same lock as
      // queue_closed_, so whoever sees the queue closed also finds the reason.
      read_err_ = n.ok() ? base::ErrEOF() : n.error();
      queue_closed_ = true;
      readable_.notify_all();
      return;
    }
    buf.resize(*n);
    // At 64 chunks of up to 32768 bytes, 2 MiB, the reader stops reading until wait() takes a
    // chunk. This bounds the memory used when the caller is slower than the device.
    writable_.wait(lock, [this] { return quit_ || chunks_.size() < 64; });
    if (quit_) return;
    chunks_.push_back(std::move(buf));
    readable_.notify_all();
  }
}

base::Error Term::Send(std::string_view text) {
  if (base::Error e = shell_.Write(text)) return base::Errorf("向设备发送命令：{}", e);
  return {};
}

base::Error Term::SendSecret(std::string_view text) {
  if (base::Error e = shell_.WriteSecret(text)) return base::Errorf("向设备发送密码：{}", e);
  return {};
}

// An orderly end of the stream is still an error here, as a step was waiting for more; it is
// reported with the last line shown. A real read error is passed on instead.
base::Error Term::closedError() {
  base::Error read_err;
  {
    std::lock_guard lock(mu_);
    read_err = read_err_;
  }
  if (!read_err || base::Is(read_err, base::ErrEOF())) {
    return base::Errorf("设备断开了连接（最后显示的是“{}”）：{}", Clip(cleaner_.Partial(), 120), ErrUnexpectedEOF());
  }
  return base::Errorf("读取设备输出：{}", read_err);
}

// Sends one space per page. A prompt that appears again with no completed line in between is a
// redraw and gets an empty decision, which means keep waiting. With prompts at line counts 3, 3
// and 6, the first and the third are answered. lines_at_more_ starts at -1, so a prompt before the
// first line is answered too.
Term::Decision Term::more(std::string_view) {
  if (lines_ == lines_at_more_) return {};
  lines_at_more_ = lines_;
  return {.reply = " "};
}

// Calls step with quiet false after each chunk, and with quiet true once a line the step asked to
// wait on has stood for the quiet period without new output. Returns an empty error when the step
// is done, otherwise the step's, the sink's, the context's, the idle or the disconnection error.
base::Error Term::wait(const base::Context& ctx, Duration idle, Duration quiet, const StepFunc& step) {
  // A cancelled context wakes the wait below.
  auto unhook = base::AfterFunc(ctx, [this] {
    std::lock_guard lock(mu_);
    ctx_ended_ = true;
    readable_.notify_all();
  });
  // Removes the context callback on every way out, because it captures this.
  struct Unhook {
    std::function<bool()>& f;
    ~Unhook() { f(); }
  } unhook_at_exit{unhook};

  {
    std::lock_guard lock(mu_);
    ctx_ended_ = false;
  }
  Clock::time_point idle_at = Clock::now() + idle;
  // When the output counts as quiet; never while nothing waits for quiet.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point quiet_at = kNever;
  // Returns nothing to keep waiting, or the result that ends the wait, where an empty error means
  // success. An error outranks a reply and a reply outranks done. A wait starts the quiet timer
  // only after a chunk, so a quiet call cannot start it again.
  auto handle = [&](const Decision& d, bool for_chunk) -> std::optional<base::Error> {
    if (d.err) return d.err;
    if (!d.reply.empty()) {
      quiet_at = kNever;
      base::Error e = d.secret ? SendSecret(d.reply) : Send(d.reply);
      if (e) return e;
      return std::nullopt;
    }
    if (d.done) return base::Error();
    if (d.wait && for_chunk) quiet_at = Clock::now() + quiet;
    return std::nullopt;
  };
  for (;;) {
    std::string chunk;
    bool have_chunk = false, closed = false, ended = false;
    {
      std::unique_lock lock(mu_);
      // With quiet_at at kNever the idle limit decides how long to sleep.
      Clock::time_point until = std::min(quiet_at, idle_at);
      readable_.wait_until(lock, until, [&] { return !chunks_.empty() || queue_closed_ || ctx_ended_; });
      ended = ctx_ended_;
      if (!ended && !chunks_.empty()) {
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        have_chunk = true;
        writable_.notify_one();
      }
      // The end of the stream counts only when the queue is drained, so output received before it
      // is still handled.
      closed = queue_closed_ && chunks_.empty() && !have_chunk;
    }
    if (ended || ctx.Done()) {
      if (ctx.Done()) return ctx.Err();
      std::lock_guard lock(mu_);
      ctx_ended_ = false;  // an earlier operation's context; this one lives on
      continue;
    }
    if (have_chunk) {
      received_ += static_cast<int64_t>(chunk.size());
      // The callback sees completed lines. It counts them for more(), and after the first error
      // from on_line_ it delivers no further lines.
      cleaner_.Feed(chunk, [this](std::string_view line) {
        ++lines_;
        if (on_line_ && !line_err_) line_err_ = on_line_(line);
      });
      if (line_err_) {
        base::Error e = line_err_;
        line_err_ = {};
        return e;
      }
      idle_at = Clock::now() + idle;
      // New output cancels a running quiet period; the step below has to ask for it again.
      quiet_at = kNever;
      if (auto r = handle(step(cleaner_.Partial(), false), true)) return *r;
      continue;
    }
    Clock::time_point now = Clock::now();
    if (quiet_at != kNever && now >= quiet_at) {
      quiet_at = kNever;
      if (auto r = handle(step(cleaner_.Partial(), true), false)) return *r;
      continue;
    }
    if (now >= idle_at) return NewIdleError(idle, cleaner_.Partial());
    // A stream that ends before a prompt has been quiet long enough is a disconnection, not a
    // finished step.
    if (closed) return closedError();
  }
}

// The counters live outside the step and so span both waits that use it: the user name and the
// password are each sent at most once in a login, which keeps a wrong one from locking the
// account.
base::Error Term::Login(const base::Context& ctx, std::string_view user, std::string_view password) {
  int users = 0, passwords = 0;
  const Patterns& p = P();
  StepFunc step = [&](std::string_view partial, bool quiet) -> Decision {
    if (Match(*p.more, partial)) return more(partial);
    if (Match(*p.password_change, partial)) {
      return {.err = AuthError("设备要求先修改这个账号的密码（“" + Clip(partial, 80) +
                               "”）。工具不会修改密码，请手动登录设备改好密码，再更新这里保存的密码后重试")};
    }
    if (Match(*p.user, partial)) {
      // Waiting for quiet keeps text cut by a chunk boundary from being answered: "Last login:"
      // looks like a prompt until the date after it arrives.
      if (!quiet) return {.wait = true};
      if (users++ == 0) return {.reply = std::string(user) + "\n"};
      return {.err = AuthError("设备再次要求输入账号，账号或密码错误。为避免账号被锁定，工具不会再试")};
    }
    if (Match(*p.password, partial)) {
      if (!quiet) return {.wait = true};
      if (passwords++ == 0) return {.reply = std::string(password) + "\n", .secret = true};
      return {.err = AuthError("设备再次要求输入密码，账号或密码错误。为避免账号被锁定，工具不会再试")};
    }
    if (IsPrompt(partial)) return {.wait = true, .done = quiet};
    // Tried before the general yes/no pattern, which matches the same "[y/n]" ending and would end
    // the login.
    for (const auto& a : p.login_answers) {
      if (Match(*a.re, partial)) {
        if (!quiet) return {.wait = true};
        return {.reply = a.reply};
      }
    }
    if (Match(*p.yes_no, partial)) {
      if (!quiet) return {.wait = true};
      return {.err = base::Errorf("登录后设备提出了无法自动回答的问题：“{}”。请导出诊断记录发给开发者：{}",
                                  Clip(partial, 120), redfish::ErrNotSupported())};
    }
    return {};
  };
  on_line_ = nullptr;
  base::Error e = wait(ctx, timing_.login, timing_.quiet, step);
  // On silence a line end is sent once, to make the device show its prompt, and the login gets one
  // more wait.
  if (e && base::As<IdleError>(e)) {
    if (base::Error s = Send("\n")) return s;
    e = wait(ctx, timing_.login, timing_.quiet, step);
  }
  if (e) {
    if (base::As<IdleError>(e)) return base::Errorf("登录后没有等到命令行提示符（{}）", e);
    return e;
  }
  if (base::Error s = Send("\n")) return s;
  // wait() consults a step only after new output, so the prompt still on display does not count;
  // the device has to print it again after the line end.
  StepFunc prompt_only = [](std::string_view partial, bool quiet) -> Decision {
    if (IsPrompt(partial)) return {.wait = true, .done = quiet};
    return {};
  };
  if (base::Error e2 = wait(ctx, timing_.login, timing_.quiet, prompt_only)) {
    return base::Errorf("确认命令行提示符：{}", e2);
  }
  prompt_ = std::string(cleaner_.Partial());
  return {};
}

// Success is read from the new prompt, which must end in '#', not from what the device says on the
// way there.
base::Error Term::Enable(const base::Context& ctx, std::string_view enable_password) {
  std::vector<std::string> kept;
  on_line_ = [&kept](std::string_view line) -> base::Error {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && kept.size() < 10) kept.emplace_back(t);
    return {};
  };
  struct Reset {
    LineFunc& f;
    ~Reset() { f = nullptr; }
  } reset{on_line_};
  const std::string wrong = "enable 密码不对，设备拒绝进入特权模式。为避免账号被锁定，工具不会再试";
  bool sent = false;
  if (base::Error e = Send("enable\n")) return e;
  StepFunc step = [&](std::string_view partial, bool quiet) -> Decision {
    if (Match(*P().password, partial)) {
      if (!quiet) return {.wait = true};
      // A second password prompt after the password was sent means it was refused.
      if (sent) return {.err = AuthError(wrong)};
      if (!enable_password.empty()) {
        sent = true;
        return {.reply = std::string(enable_password) + "\n", .secret = true};
      }
      return {.err = base::Errorf("进入特权模式需要 enable 密码，请在设备里填写：{}", redfish::ErrPermission())};
    }
    if (IsPrompt(partial)) return {.wait = true, .done = quiet};
    return {};
  };
  if (base::Error e = wait(ctx, timing_.command, timing_.quiet, step)) return e;
  prompt_ = std::string(cleaner_.Partial());
  if (Privileged()) return {};
  if (sent) return AuthError(wrong);
  std::string text = "设备没有进入特权模式";
  // The first line kept is the echo of "enable", so the device's own explanation starts at the
  // second.
  if (kept.size() > 1) {
    std::vector<std::string> rest(kept.begin() + 1, kept.end());
    text += "（" + Clip(base::Join(rest, " "), 120) + "）";
  }
  return base::Errorf("{}。请给账号配置 privilege 15，或在设备上配置 enable 密码后填写到这里：{}", text,
                      redfish::ErrPermission());
}

// The first completed line is taken as the echo, which carries the prompt in front of the command,
// and is left out of out.lines and out.head.
base::Result<Output> Term::Run(const base::Context& ctx, std::string_view command, const RunOptions& opts) {
  Output out;
  bool first = true;
  on_line_ = [&](std::string_view line) -> base::Error {
    if (first) {
      out.echo = std::string(line);
      first = false;
    } else {
      if (out.head.size() < 6) out.head.emplace_back(line);
      ++out.lines;
    }
    if (opts.sink) return opts.sink(line);
    return {};
  };
  // on_line_ refers to locals of this call, so it has to be cleared before they go.
  struct Reset {
    LineFunc& f;
    ~Reset() { f = nullptr; }
  } reset{on_line_};
  received_ = 0;
  Duration idle = opts.idle.count() > 0 ? opts.idle : timing_.command;
  Duration quiet = opts.quiet.count() > 0 ? opts.quiet : timing_.quiet;
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> answers;
  for (const auto& a : opts.answers) answers.emplace_back(CompileBytes(a.pattern), a.reply);
  Clock::time_point last_report = Clock::now();
  if (base::Error e = Send(std::string(command) + "\n")) return e;

  const Patterns& p = P();
  StepFunc step = [&](std::string_view partial, bool quiet_now) -> Decision {
    if (opts.progress && Clock::now() - last_report >= timing_.progress) {
      opts.progress(received_);
      last_report = Clock::now();
    }
    if (Match(*p.more, partial)) return more(partial);
    // Compares with the learned prompt exactly, so a line that merely looks like a prompt does not
    // end the command. If the device changes its prompt, the run ends with an idle error.
    if (partial == prompt_) return {.wait = true, .done = quiet_now};
    // The caller's answers come before the yes/no check, which would turn the same question into
    // an error.
    for (const auto& [re, reply] : answers) {
      if (Match(*re, partial)) {
        if (!quiet_now) return {.wait = true};
        out.asked.emplace_back(partial);
        return {.reply = reply};
      }
    }
    if (Match(*p.yes_no, partial)) {
      if (!quiet_now) return {.wait = true};
      return {.err = base::Errorf("执行 {} 时设备提出了无法自动回答的问题：“{}”。请导出诊断记录发给开发者：{}", command,
                                  Clip(partial, 120), redfish::ErrNotSupported())};
    }
    return {};
  };
  base::Error e = wait(ctx, idle, quiet, step);
  out.bytes = received_;
  // Also called when the run failed, so the last report equals the number of bytes received.
  if (opts.progress) opts.progress(received_);
  if (e) {
    if (base::As<IdleError>(e)) return base::Errorf("执行 {}：{}", command, e);
    return e;
  }
  return out;
}

}  // namespace kestrov::netdev

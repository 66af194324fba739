// The interface mode: what starting the program without a command does.

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "appdata/appdata.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "collect/collect.h"
#include "inventory/store.h"
#include "main/cli.h"
#include "main/commands.h"
#include "platform/platform.h"
#include "secret/secret.h"
#include "tasks/tasks.h"
#include "ui/api.h"
#include "ui/app.h"
#include "ui/instance.h"
#include "ui/server.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kLogName = "kestrovan-center.log";
constexpr std::string_view kOldLogName = "kestrovan-center.old.log";
// Compared only when the log is opened, so a long run may grow the file past this size.
constexpr off_t kLogLimit = 1048576;

// Whether output written to w can be seen: it is not an operating-system
// file, or that file is redirected or has a console.
bool visible(const base::Writer& w) {
  // A negative descriptor marks a writer that is no operating-system file, such as a string writer
  // in a test; it counts as visible, so no alert pops up there.
  int fd = w.Fd();
  return fd < 0 || platform::Usable(fd);
}

// Writes message and a line end to err, and shows it as an alert when err
// cannot be seen. The exit code is 1.
int fail(base::Writer& err, std::string_view message) {
  base::Print(err, "{}\n", message);
  if (!visible(err)) platform::Alert(message);
  return 1;
}

// Each log line goes to the file (when open), then to stderr when it can be
// seen there.
class LogWriter final : public base::Writer {
 public:
  // A negative fd stands for a log file that could not be opened, and a null err for one nobody
  // can see. Either may be missing. The err writer is borrowed and must outlive this object.
  LogWriter(int fd, base::Writer* err) : fd_(fd), err_(err) {}
  // Success is returned whatever happens to either target, so a full disk or a closed pipe never
  // turns logging into a failure of the program.
  base::Error Write(std::string_view data) override {
    if (fd_ >= 0) {
      base::FdWriter file(fd_);
      (void)file.Write(data);
    }
    if (err_) (void)err_->Write(data);
    return {};
  }
  // Setting fd_ to -1 makes a second call do nothing, and later lines skip the file but still
  // reach err.
  void Close() {
    if (fd_ >= 0) (void)base::CloseFd(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  base::Writer* err_;
};

// Runs the registered clean-ups in reverse order, as the program leaves.
class AtExit {
 public:
  ~AtExit() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Owns the two stores that app points to with raw pointers, so app must not be used after this
// object is gone. It lives on the heap, which keeps the address of app stable for the callbacks
// that hold a reference to it.
struct OpenedApp {
  std::unique_ptr<appdata::SettingsStore> settings;
  std::unique_ptr<inventory::Store> devices;
  ui::App app;
};

}  // namespace

// Returns the data folder, created with access for the owner alone if it was absent. An empty
// option selects the default folder of the platform.
base::Result<std::string> resolveDataDir(const std::string& option) {
  std::string dir = option;
  if (dir.empty()) {
    auto def = appdata::DefaultDir();
    if (!def.ok()) return def.error();
    dir = *def;
  }
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Errorf("无法创建数据文件夹 {}：{}", dir, err);
  }
  // Older data is brought over only into the default folder; a folder named by the user is left as
  // it is. Failing to find or move that data does not stop the start.
  if (option.empty()) {
    if (auto legacy = appdata::LegacyDirs(); legacy.ok()) (void)appdata::MigrateLegacy(dir, *legacy);
  }
  return dir;
}

// The returned function holds a plain pointer to the writer, so it must be called while the writer
// still exists. When the file cannot be opened, logging goes on to err alone.
std::pair<std::unique_ptr<base::Writer>, std::function<void()>> openLog(const std::string& dir,
                                                                        base::Writer& err) {
  std::string path = base::JoinPath(dir, kLogName);
  // Only a larger file is moved: 1048576 bytes stay, 1048577 are set aside. The move replaces the
  // earlier old log, so one old file is kept at most.
  if (auto st = base::StatPath(path); st.ok() && st->size > kLogLimit) {
    (void)base::AtomicReplace(path, base::JoinPath(dir, kOldLogName));
  }
  auto opened = base::OpenFd(path, base::kOpenWrite | base::kOpenAppend | base::kOpenCreate, 0600);
  int fd = opened.ok() ? *opened : -1;
  auto writer = std::make_unique<LogWriter>(fd, visible(err) ? &err : nullptr);
  LogWriter* raw = writer.get();
  return {std::move(writer), [raw] { raw->Close(); }};
}

// Warnings from either store are collected for the caller and do not stop the start; a store that
// fails to open does, and what was built so far is freed with out.
static base::Result<std::unique_ptr<OpenedApp>> openApp(const std::string& dir) {
  auto out = std::make_unique<OpenedApp>();
  auto settings = appdata::OpenSettings(dir);
  if (!settings.ok()) return settings.error();
  if (!settings->warning.empty()) out->app.warnings.push_back(settings->warning);
  out->settings = std::move(settings->store);
  out->app.settings = out->settings.get();
  out->app.data_dir = dir;
  out->app.secret_method = std::string(platform::DataProtectionMethod());
  auto devices = inventory::Store::Open(dir, std::shared_ptr<const secret::Box>(secret::NewBox()));
  if (!devices.ok()) return devices.error();
  if (!devices->warning.empty()) out->app.warnings.push_back(devices->warning);
  out->devices = std::move(devices->store);
  out->app.devices = out->devices.get();
  return out;
}

// Hands over to a running instance if there is one. Otherwise it opens the log, the stores, the
// task manager and the server in that order, since each needs the earlier ones, and stays in Run
// until the interface ends.
int runUI(const base::Context& ctx, std::span<const std::string> args, base::Reader&,
          base::Writer& out, base::Writer& err) {
  base::FlagSet flags("ui", err);
  std::string* addr = flags.String("addr", "127.0.0.1:0", "监听地址，只允许本机回环地址；端口 0 表示随机");
  bool* no_open = flags.Bool("no-open", false, "不自动打开窗口，只打印地址");
  auto* idle_exit = flags.Duration("idle-exit", std::chrono::seconds(30),
                                   "所有界面窗口关闭后多久退出，0 表示不自动退出");
  std::string* data = flags.String("data", "",
                                   "数据文件夹（设备库和设置），默认 %APPDATA%\\Kestrovan Center");
  bool* verbose = flags.Bool("v", false, "输出调试日志");
  if (auto outcome = parseFlags(flags, args, err); outcome.handled) return outcome.code;

  const std::string product(buildinfo::kProduct);
  const std::string version(buildinfo::kVersion);
  // Opens a window on address; where no window can be shown (no display), the
  // address is printed for the user to open instead.
  auto open_window = [&](const std::string& address) -> base::Error {
    if (!platform::HasDisplay()) {
      base::Print(out, "{} {} 已启动，请在浏览器中打开：{}\n", product, version, address);
      return {};
    }
    return platform::OpenWindow(address);
  };

  auto dir = resolveDataDir(*data);
  if (!dir.ok()) return fail(err, dir.error().Text());

  // With --no-open no running instance is looked for, so a server of its own is started.
  if (!*no_open) {
    auto running = ui::findRunning(*dir, version);
    if (!running.ok()) return fail(err, running.error().Text());
    // Handing over returns before the log is opened, so a second start leaves no line in the log
    // of the first.
    if (!running->empty()) {
      if (base::Error e = open_window(*running)) {
        return fail(err, fmt::format("无法自动打开窗口：{}\n请在浏览器中打开：{}", e.Text(), *running));
      }
      return 0;
    }
  }

  // Declared before the clean-ups so that they outlive them.
  std::unique_ptr<base::Writer> log_writer;
  std::unique_ptr<base::Logger> log;
  std::unique_ptr<OpenedApp> opened;
  ui::Hub hub;
  std::unique_ptr<tasks::Manager> manager;
  // The clean-ups run in reverse order of Add: the registration is withdrawn, tasks are shut down,
  // the device store is closed, and the log file comes last so that the earlier steps can still
  // write to it.
  AtExit at_exit;

  std::function<void()> close_log;
  std::tie(log_writer, close_log) = openLog(*dir, err);
  at_exit.Add(close_log);
  log = std::make_unique<base::Logger>(log_writer.get(),
                                       *verbose ? base::Level::kDebug : base::Level::kInfo);

  auto app_or = openApp(*dir);
  if (!app_or.ok()) {
    // The log line goes to the file and to a visible stderr, then fail writes the plain message,
    // so stderr ends with the message.
    log->Error("启动失败", {{"错误", app_or.error()}});
    return fail(err, app_or.error().Text());
  }
  opened = std::move(*app_or);
  ui::App& app = opened->app;
  at_exit.Add([&app] { (void)app.devices->Close(); });
  for (const std::string& w : app.warnings) log->Warn(w);

  tasks::Options topts;
  topts.devices = app.devices;
  appdata::SettingsStore* settings = app.settings;
  // A callback rather than a copy, so each call reads the settings as they are at that moment.
  topts.settings = [settings] { return settings->Get(); };
  // The manager publishes into the same hub that the server gets below; this is how task events
  // reach the interface.
  topts.publish = [&hub](std::string_view name, const base::OrderedJson& value) {
    hub.Publish(name, value);
  };
  topts.logger = log.get();
  manager = tasks::New(std::move(topts));
  app.tasks = manager.get();
  // Added after the device store's clean-up and therefore run before it, so the store is still
  // open while tasks wind down.
  at_exit.Add([&manager] { manager->Shutdown(std::chrono::seconds(20)); });

  ui::Options sopts;
  sopts.addr = *addr;
  sopts.idle_exit = *idle_exit;
  sopts.logger = log.get();
  sopts.hub = &hub;
  sopts.routes = [&app](ui::Router& r) { ui::RegisterAPI(r, app); };
  tasks::Manager* tm = manager.get();
  sopts.busy = [tm] { return tm->Busy(); };
  auto server = ui::Server::New(std::move(sopts));
  if (!server.ok()) {
    log->Error("启动失败", {{"错误", server.error()}});
    return fail(err, server.error().Text());
  }

  auto [unregister, reg_err] = (*server)->Register(*dir);
  // A failed registration is no reason to stop: the interface works, but a later start cannot find
  // this one.
  if (reg_err) {
    log->Warn("无法登记正在运行的程序，再次运行时会另开一个", {{"错误", reg_err}});
  } else {
    at_exit.Add(unregister);
  }
  log->Info("已启动", {{"版本", version}, {"数据文件夹", *dir}});
  // What collections cut short by a crash or a kill left in the output
  // folder, cleared while the window opens.
  std::jthread cleanup([log = log.get(), out = settings->Get().output_dir] {
    for (const std::string& p : collect::CleanUnfinished(out)) log->Info("已清理上次中断的收集留下的文件", {{"路径", p}});
  });

  const std::string launch = (*server)->launchAddress();
  // A window that fails to open is reported, but the exit code of fail is dropped and the server
  // goes on, so the user can still open the printed address.
  if (*no_open) {
    base::Print(out, "{} {} 已启动，请在浏览器中打开：{}\n", product, version, launch);
  } else if (base::Error e = open_window(launch)) {
    (void)fail(err, fmt::format("无法自动打开窗口：{}\n请在浏览器中打开：{}", e.Text(), launch));
  }

  if (base::Error e = (*server)->Run(ctx)) {
    log->Error("界面服务出错", {{"错误", e}});
    return fail(err, e.Text());
  }
  return 0;
}

}  // namespace kestrov::cmd

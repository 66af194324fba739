/*
 * Queues, runs and records log collection from devices, with one worker thread per running task.
 * StartCollect turns device ids into queued tasks, pump starts them while slots are free, and run
 * takes each one through a server, network or storage route to finishLocked and writeBack, then
 * calls pump again for the next. Two mutexes guard the shared state: mu_ covers the task list, the
 * queue and the thread bookkeeping, while pub_mu_ keeps events in the order of the changes they
 * report. Where both are held, pub_mu_ is taken first. Methods ending in Locked expect the caller
 * to hold mu_.
 */
#include "tasks/tasks.h"

#include <algorithm>

#include "base/deflate.h"
#include "base/ids.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "httprec/recorder.h"
#include "platform/platform.h"
#include "redfish/client.h"
#include "redfish/errors.h"

namespace kestrov::tasks {
namespace {

using redfish::Kind;

// The key is what brandOf returns, the display name goes into messages, and the aliases are
// matched as substrings. The views point at string literals, so they stay valid for the whole run.
struct BrandRow {
  std::string_view key;
  std::string_view display;
  std::vector<std::string_view> aliases;
};

// Row order matters, because brandOf returns the first row that matches. Aliases must be lower
// case, since the vendor text is lowered before the search.
const std::vector<BrandRow>& brandTable() {
  static const std::vector<BrandRow> rows = {
      {"huawei", "华为", {"huawei", "华为"}},
      {"xfusion", "超聚变", {"xfusion", "超聚变"}},
      {"inspur", "浪潮", {"inspur", "浪潮", "ieit"}},
      {"lenovo", "联想", {"lenovo", "联想"}},
      {"dell", "Dell", {"dell", "戴尔"}},
      {"hpe", "HPE", {"hpe", "hewlett", "慧与", "惠普", "hp"}},
  };
  return rows;
}

struct FamilyRow {
  std::string_view name;
  std::vector<std::string_view> aliases;
};

// Grouping differs from the server brands: the HPE names have a row of their own in brandTable,
// but here they count towards the H3C row. No key is needed, as callers want a yes or no and a
// list of names.
const std::vector<FamilyRow>& networkTable() {
  static const std::vector<FamilyRow> rows = {
      {"思科", {"cisco", "思科"}},
      {"华为", {"huawei", "华为"}},
      {"新华三", {"h3c", "新华三", "华三", "hpe", "hewlett", "慧与", "惠普", "hp"}},
  };
  return rows;
}

// Matches substrings rather than whole words, so the alias "hp" also hits "hpe proliant". The
// search is case-sensitive; callers pass text that is already lowered.
bool containsAny(std::string_view text, const std::vector<std::string_view>& aliases) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](std::string_view a) { return text.find(a) != std::string_view::npos; });
}

// Trimming makes a vendor of blanks equal to an empty one, which NetworkSupported then rejects.
std::string normalVendor(std::string_view vendor) {
  return base::ToLowerASCII(base::TrimSpace(vendor));
}

// An unset time leaves the key out altogether, so a reader can tell a task that has not started or
// ended from one with a real time.
void putTime(base::OrderedJson& j, const char* key, const std::optional<SysTime>& t) {
  if (t) j[key] = base::FormatRFC3339Nano(*t);
}

void putText(base::OrderedJson& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

constexpr std::string_view kRecordNote = "真机录制：Kestrovan Center 界面收集";

// What every saved diagnostic record says about where it came from.
template <typename Record>
void stampRecord(Record& r) {
  // A template fits here because the HTTP, network and SSH records are separate types that share
  // these three fields.
  r.note = std::string(kRecordNote);
  r.tool = buildinfo::Get().String();
  r.recorded_at = base::FormatRFC3339(std::chrono::system_clock::now());
}

}  // namespace

// Gives the key of the first matching row, or an empty string for an empty or unknown vendor.
// "IEIT Systems" is lowered to "ieit systems", contains the alias "ieit" and so gives "inspur".
std::string brandOf(std::string_view vendor) {
  std::string v = base::ToLowerASCII(vendor);
  if (v.empty()) return "";
  for (const BrandRow& r : brandTable()) {
    if (containsAny(v, r.aliases)) return std::string(r.key);
  }
  return "";
}

std::string SupportedText() {
  std::vector<std::string> names;
  for (const BrandRow& r : brandTable()) names.emplace_back(r.display);
  return base::Join(names, "、");
}

// An empty vendor counts as unsupported here. skipReasonLocked therefore tests for a vendor first,
// so that a network device without one can still be collected.
bool NetworkSupported(std::string_view vendor) {
  std::string v = normalVendor(vendor);
  if (v.empty()) return false;
  for (const FamilyRow& r : networkTable()) {
    if (containsAny(v, r.aliases)) return true;
  }
  return false;
}

std::string NetworkSupportedText() {
  std::vector<std::string> names;
  for (const FamilyRow& r : networkTable()) names.emplace_back(r.name);
  return base::Join(names, "、");
}

bool StorageSupported(std::string_view vendor) {
  return containsAny(normalVendor(vendor), {"synology", "群晖", "群暉"});
}

// Narrows the brand to the one case the server route passes on: "IEIT" gives "inspur", while
// "Dell" gives an empty string although brandOf knows it.
std::string brandHint(std::string_view vendor) { return brandOf(vendor) == "inspur" ? "inspur" : ""; }

// For network devices the type and the firmware are joined with a blank, and the trim removes that
// blank when either is empty: type "X" with firmware "1.2" gives "X 1.2", an empty type gives
// "1.2".
std::string firmwareOf(const collect::Device& device) {
  if (device.type == "network") {
    return std::string(base::TrimSpace(device.controller.type + " " + device.controller.firmware));
  }
  return device.controller.firmware;
}

base::OrderedJson Result::ToJson() const {
  base::OrderedJson j;
  j["dir"] = dir;
  j["path"] = path;
  j["file"] = file;
  j["size"] = size;
  j["sha256"] = sha256;
  j["log_type"] = log_type;
  return j;
}

// Identity fields are written even when empty, whereas times, kind, hint, error and result appear
// once they have a value. The percent is -1 while a task is queued and again after it ends.
base::OrderedJson Task::ToJson() const {
  base::OrderedJson j;
  j["id"] = id;
  j["batch_id"] = batch_id;
  j["device_id"] = device_id;
  j["customer"] = customer;
  j["mgmt_ip"] = mgmt_ip;
  j["vendor"] = vendor;
  j["model"] = model;
  j["serial"] = serial;
  j["state"] = state;
  j["stage"] = stage;
  j["stage_index"] = stage_index;
  j["percent"] = percent;
  j["message"] = message;
  j["created_at"] = base::FormatRFC3339Nano(created_at);
  putTime(j, "started_at", started_at);
  putTime(j, "finished_at", finished_at);
  putText(j, "kind", kind);
  putText(j, "hint", hint);
  putText(j, "error", error);
  if (result) j["result"] = result->ToJson();
  j["has_record"] = has_record;
  return j;
}

base::OrderedJson Skip::ToJson() const {
  base::OrderedJson j;
  j["device_id"] = device_id;
  j["label"] = label;
  j["reason"] = reason;
  return j;
}

std::unique_ptr<Manager> New(Options options) { return std::make_unique<Manager>(std::move(options)); }

// Fills in the callbacks that were left unset, so later code can call them without a check. The
// publish callback may stay empty and is tested in publish; devices gets no default and must be
// supplied.
Manager::Manager(Options options) : options_(std::move(options)) {
  if (!options_.logger) options_.logger = &base::DefaultLogger();
  if (!options_.collect) options_.collect = drivers::Collect;
  if (!options_.identify) options_.identify = drivers::Identify;
  if (!options_.check) options_.check = checkReach;
  if (!options_.check_ssh) options_.check_ssh = checkSSH;
  if (!options_.settings) options_.settings = [] { return appdata::Defaults(); };
  // Parent of every task's context: calling stop_ cancels all running tasks at once, while each
  // task keeps its own cancel function.
  auto [ctx, stop] = base::WithCancel(base::Context());
  ctx_ = ctx;
  stop_ = stop;
}

// Waits without a time limit, unlike Shutdown, because the workers use this object's members until
// they end. Setting shut_ first stops a finishing worker's pump from starting another task during
// the wait.
Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    queue_.clear();
  }
  stop_();
  std::map<uint64_t, std::jthread> threads;
  std::vector<std::jthread> finished;
  {
    // workers_ reaches 0 while the last worker still holds mu_ and has yet to return, so the
    // threads must be joined as well before the members go away.
    std::unique_lock lock(mu_);
    workers_cv_.wait(lock, [&] { return workers_ == 0; });
    // Moved into locals that outlive this block, so the joins happen after mu_ is released.
    // Joining here under the lock is not needed, and the members are left empty.
    threads.swap(threads_);
    finished.swap(finished_threads_);
  }
  // The jthreads join as they go.
}

void Manager::publish(std::string_view name, const base::OrderedJson& value) {
  if (options_.publish) options_.publish(name, value);
}

// Items are held by unique_ptr, so the pointer survives growth of tasks_ but not the erasure of
// its task. Use it while mu_ is held and look the id up again after unlocking.
Manager::Item* Manager::findLocked(const std::string& id) {
  for (auto& it : tasks_) {
    if (it->t.id == id) return it.get();
  }
  return nullptr;
}

const Manager::Item* Manager::findLocked(const std::string& id) const {
  return const_cast<Manager*>(this)->findLocked(id);
}

bool Manager::activeForDeviceLocked(const std::string& device_id) const {
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [&](const auto& it) { return it->t.device_id == device_id && it->t.Active(); });
}

// Returns the reason not to collect a device, or nothing if it may be queued; in that case access
// is known to be ok and the caller may dereference it. The checks run from the most basic to the
// most specific, and the first hit decides the message.
std::optional<Skip> Manager::skipReasonLocked(const std::string& id,
                                              base::Result<inventory::Access>& access) {
  if (!access.ok()) {
    // A deleted device has no label to show, so its id stands in. For other access errors the
    // label is still looked up.
    if (base::Is(access.error(), inventory::ErrNotFound())) return Skip{id, id, "设备不存在，可能已被删除"};
    auto d = options_.devices->Get(id);
    return Skip{id, d ? d->Label() : id, access.error().Text()};
  }
  const inventory::Device& d = access->device;
  auto skip = [&](std::string reason) { return Skip{id, d.Label(), std::move(reason)}; };
  if (activeForDeviceLocked(id)) return skip("已在收集中");
  if (busy_.contains(id)) return skip("正在检查或识别，请完成后再收集");
  // Stays in force until the stored login status changes. run sets this status after an
  // authentication failure, so repeated starts don't keep sending a wrong password.
  if (d.status.login == "auth_failed") return skip("上次登录认证失败。为避免账号被锁定，请先修改账号或密码");
  // A missing vendor is not a reason to skip network or storage devices; an unsupported one is.
  const bool has_vendor = !base::TrimSpace(d.vendor).empty();
  if (d.type == "network") {
    if (has_vendor && !NetworkSupported(d.vendor)) {
      return skip("暂不支持" + d.vendor + "网络设备的一键收集（已支持" + NetworkSupportedText() +
                  "）。如果品牌填错了，清空品牌后收集时会自动识别");
    }
  } else if (d.type == "storage") {
    if (has_vendor && !StorageSupported(d.vendor)) return skip("存储目前支持群晖 NAS；其他存储会在后续版本支持");
  } else if (d.type == "server" || d.type.empty()) {
    // A server of any brand: those without a driver of their own go the
    // standard Redfish way.
  } else {
    return skip("目前支持服务器、群晖 NAS 和网络设备的收集");
  }
  return std::nullopt;
}

// Splits the ids into new tasks and skips under one batch id. An id listed twice gives one task
// and one skip, since the first is already in tasks_ when the second is checked.
Manager::Started Manager::StartCollect(const std::vector<std::string>& device_ids) {
  Started out;
  out.batch_id = base::NewUUID();
  const SysTime now = Now();
  // Held until the method returns. A worker started by pump must take pub_mu_ before it publishes,
  // so its running event can't overtake the queued events sent below.
  std::lock_guard pub(pub_mu_);
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : device_ids) {
      auto access = options_.devices->Access(id);
      if (auto skip = skipReasonLocked(id, access)) {
        out.skips.push_back(std::move(*skip));
        continue;
      }
      const inventory::Device& d = access->device;
      auto it = std::make_unique<Item>();
      // Device details are copied into the task, so the list can still show them after the device
      // is edited or deleted.
      Task& t = it->t;
      t.id = base::RandomHex(8);
      t.batch_id = out.batch_id;
      t.device_id = id;
      t.customer = d.customer;
      t.mgmt_ip = d.mgmt_ip;
      t.vendor = d.vendor;
      t.model = d.model;
      t.serial = d.serial;
      t.state = "queued";
      t.stage = std::string(collect::StageString(collect::Stage::kQueued));
      t.stage_index = 0;
      t.percent = -1;
      t.message = "等待空闲的收集通道";
      t.created_at = now;
      out.tasks.push_back(t);
      queue_.push_back(t.id);
      tasks_.push_back(std::move(it));
    }
    // Runs after the batch is added, so the newcomers count towards the limit, but being active
    // they are not removed themselves.
    trimLocked();
  }
  // mu_ is already released here, so publishing doesn't block readers of the task list.
  for (const Task& t : out.tasks) publishTask(t);
  pump();
  return out;
}

// Drops the oldest inactive tasks first, as tasks_ is in order of creation. If the remaining ones
// are all active, the list is allowed to stay above kKeepTasks.
void Manager::trimLocked() {
  while (tasks_.size() > kKeepTasks) {
    auto old = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& it) { return !it->t.Active(); });
    if (old == tasks_.end()) return;
    tasks_.erase(old);
  }
}

// Returns copies with the newest task first, the reverse of the stored order.
std::vector<Task> Manager::Tasks() const {
  std::lock_guard lock(mu_);
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) out.push_back((*it)->t);
  return out;
}

bool Manager::Busy() const {
  std::lock_guard lock(mu_);
  return running_ > 0 || !queue_.empty();
}

// Sets the final state from the error: none means done, a cancellation means canceled, anything
// else failed. It changes the task alone; the caller has to adjust the queue or running_ and
// publish the result.
void Manager::finishLocked(Task& t, const base::Error& err) {
  t.finished_at = Now();
  t.percent = -1;
  if (!err) {
    t.state = "done";
    t.stage = std::string(collect::StageString(collect::Stage::kDone));
    t.stage_index = static_cast<int>(collect::Stage::kDone);
    t.message = "已保存";
    return;
  }
  const Kind kind = redfish::KindOf(err);
  if (kind == Kind::kCanceled) {
    t.state = "canceled";
    t.kind = std::string(redfish::KindString(Kind::kCanceled));
    t.hint = std::string(redfish::KindHint(Kind::kCanceled));
    t.message = "已取消";
    return;
  }
  t.state = "failed";
  t.kind = std::string(redfish::KindString(kind));
  t.error = err.Text();
  t.hint = redfish::HintOf(err);
  // A hint carried by the error wins. Without one, unsupported devices and timeouts get advice of
  // their own, and other kinds use their general hint.
  if (t.hint.empty()) {
    if (kind == Kind::kUnsupported) {
      t.hint = "该品牌或固件暂不支持一键收集。已支持：" + SupportedText() + "。可导出诊断记录发给开发者。";
    } else if (kind == Kind::kTimeout) {
      t.hint = "设备生成日志较慢，可在设置里调大单台超时后重试。";
    } else {
      t.hint = std::string(redfish::KindHint(kind));
    }
  }
  t.message = t.kind;
}

// A queued task ends at once. A running one is merely signalled and stays "running" until its
// worker finishes in run. For a task that has already ended this changes nothing and still reports
// success.
base::Error Manager::Cancel(const std::string& id) {
  std::lock_guard pub(pub_mu_);
  std::optional<Task> changed;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    Item* it = findLocked(id);
    if (!it) return base::Error::New("任务不存在");
    if (it->t.state == "queued") {
      std::erase(queue_, id);
      finishLocked(it->t, base::ErrCanceled());
      changed = it->t;
    } else if (it->t.state == "running") {
      it->t.message = "正在取消，退出会话后结束";
      // Copied so that it can be called after mu_ is released, which keeps whatever the
      // cancellation triggers from running under the lock.
      cancel = it->cancel;
      changed = it->t;
    }
  }
  if (cancel) cancel();
  if (changed) publishTask(*changed);
  return {};
}

// Ids are collected first because Cancel takes mu_ itself. They are cancelled newest first: the
// queue is served in order, so waiting tasks go before running ones, and a slot freed by a
// cancelled task finds fewer tasks left to start.
void Manager::CancelAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : tasks_) {
      if (it->t.Active()) ids.push_back(it->t.id);
    }
  }
  // A task that ended and was cleared in between is simply gone.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) (void)Cancel(*id);
}

void Manager::ClearFinished() {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const auto& it) { return !it->t.Active(); });
}

// Inflates the stored record and returns it with a copy of its task. The record is kept
// compressed, and the size saved beside it is handed to Inflate.
base::Result<Manager::Recorded> Manager::Record(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Item* it = findLocked(id);
  if (!it) return base::Error::New("任务不存在");
  if (!it->record) {
    return base::Error::New("这个任务没有诊断记录：任务还没结束，或设置里关闭了“保留诊断记录”");
  }
  const StoredRecord& stored = *it->record;
  auto json = base::Inflate(stored.deflated, stored.size);
  if (!json.ok()) return base::Wrap(json.error(), "读取诊断记录：");
  return Recorded{DiagRecord{stored.kind, std::move(*json)}, it->t};
}

// Ends queued tasks as canceled, signals the running ones and waits up to grace for their workers.
// If time runs out it logs a warning and returns, and the destructor still waits for the rest. No
// events are published for the queued tasks ended here.
void Manager::Shutdown(base::Duration grace) {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (const std::string& id : queue_) {
      if (Item* it = findLocked(id)) finishLocked(it->t, base::ErrCanceled());
    }
    queue_.clear();
  }
  stop_();
  std::unique_lock lock(mu_);
  if (!workers_cv_.wait_for(lock, grace, [&] { return workers_ == 0; })) {
    log().Warn("部分任务没有及时退出会话");
  }
}

// Starts a worker and registers it under a key. Because mu_ is held, the new thread can't reach
// its own bookkeeping before emplace has stored its handle. A thread can't join itself, so at the
// end it moves that handle to finished_threads_ for another thread to join.
void Manager::spawnLocked(std::function<void()> fn) {
  const uint64_t key = next_worker_++;
  ++workers_;
  threads_.emplace(key, std::jthread([this, key, fn = std::move(fn)] {
                     fn();
                     std::lock_guard lock(mu_);
                     if (auto node = threads_.extract(key)) finished_threads_.push_back(std::move(node.mapped()));
                     // workers_ falls when the whole thread function is done, whereas running_
                     // falls earlier, in run, to free the slot. Waiting on running_ would miss the
                     // write-back that follows.
                     --workers_;
                     workers_cv_.notify_all();
                   }));
}

void Manager::reapLocked() {
  // These threads have given up the mutex for good and are only returning.
  for (std::jthread& t : finished_threads_) t.join();
  finished_threads_.clear();
}

// Fills the free slots in queue order. With a limit of 3, one task running and four queued, it
// starts two and leaves two waiting. It takes mu_ but not pub_mu_, because StartCollect calls it
// with pub_mu_ held and run calls it without.
void Manager::pump() {
  std::lock_guard lock(mu_);
  reapLocked();
  if (shut_) return;
  // A setting of 0 or less still allows one task, otherwise the queue would never move.
  const int64_t limit = std::max<int64_t>(1, options_.settings().concurrency);
  while (running_ < limit && !queue_.empty()) {
    std::string id = queue_.front();
    queue_.erase(queue_.begin());
    Item* it = findLocked(id);
    if (!it) continue;
    // The slot and the state are taken before the thread starts, so Busy, Cancel and the loop
    // condition see the task as running straight away.
    ++running_;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    it->cancel = cancel;
    it->t.state = "running";
    it->t.started_at = Now();
    it->t.message = "开始";
    // Memory is released after run returns, when its local results and recorders have been
    // destroyed.
    spawnLocked([this, id, ctx] {
      run(id, ctx);
      platform::ReleaseFreeMemory();
    });
  }
}

// Body of a worker: collects without holding a lock, stores the outcome under mu_, then updates
// the library, publishes and refills the slots. The task can't vanish meanwhile, as trimLocked and
// ClearFinished remove inactive tasks only.
void Manager::run(const std::string& id, const base::Context& task_ctx) {
  const appdata::Settings settings = options_.settings();
  Task t;
  {
    std::lock_guard pub(pub_mu_);
    {
      std::lock_guard lock(mu_);
      // Read afresh under pub_mu_, so a cancel request that arrived since pump is included in the
      // event.
      t = findLocked(id)->t;
    }
    publishTask(t);
  }
  // At least one timeout unit: a setting of 0 gives 1. The context derives from the task's own, so
  // a cancel, a shutdown or the time limit can each end the collection.
  const int64_t minutes = std::max<int64_t>(1, settings.timeout_minutes);
  auto [ctx, release] = base::WithTimeout(task_ctx, options_.timeout_unit * minutes);

  Outcome outcome = collectTask(ctx, t, settings);
  std::optional<StoredRecord> record;
  // Snapshot and compression can be slow for a large record, so both happen before mu_ is taken.
  // Failed and cancelled tasks keep their record too.
  if (outcome.record) {
    if (std::optional<DiagRecord> r = outcome.record())
      record = StoredRecord{r->kind, r->json.size(), base::Deflate(r->json)};
  }

  std::optional<collect::Result> result;
  if (outcome.result.ok()) result = std::move(*outcome.result);
  Task finished;
  {
    std::lock_guard lock(mu_);
    Item* it = findLocked(id);
    if (record) {
      it->record = std::move(record);
      it->t.has_record = true;
    }
    if (result) {
      tasks::Result r;
      r.dir = result->dir;
      r.path = result->path;
      // Only the first file of the manifest is shown in the task; with an empty list the file
      // fields keep their defaults.
      if (!result->manifest.files.empty()) {
        const collect::FileEntry& f = result->manifest.files.front();
        r.file = f.name;
        r.size = f.size;
        r.sha256 = f.sha256;
      }
      r.log_type = result->manifest.log.type;
      // The identity found on the device replaces the values copied from the library when the task
      // was queued.
      it->t.result = std::move(r);
      it->t.vendor = result->manifest.device.vendor;
      it->t.model = result->manifest.device.model;
      it->t.serial = result->manifest.device.serial;
    }
    finishLocked(it->t, result ? base::Error() : outcome.result.error());
    // Must follow finishLocked, which sets the plain saved message that this one replaces.
    if (result && !result->warnings.empty()) it->t.message = "已保存；" + base::Join(result->warnings, "；");
    // A failed login is recorded before the device is free again, so that a
    // start in between cannot log in with the same password once more
    // (task lock before library lock).
    if (it->t.state == "failed" && it->t.kind == redfish::KindString(Kind::kAuth)) {
      const SysTime now = Now();
      options_.devices->SetStatus(it->t.device_id, [&](inventory::Status& s) {
        s.login = "auth_failed";
        s.login_message = it->t.error;
        s.login_at = now;
      });
    }
    it->cancel = nullptr;
    // From here the slot is free, and finished is a copy, so the steps below don't depend on the
    // task still being in the list.
    --running_;
    finished = it->t;
  }
  // The library is updated before the final task event goes out, so a listener that reloads the
  // device on that event finds the new values.
  writeBack(finished, result);
  {
    std::lock_guard pub(pub_mu_);
    publishTask(finished);
  }
  pump();
  release();
}

// The settings are read once per task, so the time limit and the output
// folder come from the same version.
Manager::Outcome Manager::collectTask(const base::Context& ctx, const Task& t, const appdata::Settings& settings) {
  // Credentials are fetched again at the start of the task, so changes made while it was queued
  // take effect, and a device deleted in the meantime ends as a failure.
  auto access = options_.devices->Access(t.device_id);
  if (!access.ok()) return Outcome{access.error(), nullptr};
  if (access->device.type == "network") return collectNetwork(ctx, t, *access, settings);
  if (access->device.type == "storage") return collectStorage(ctx, t, *access, settings);
  return collectServer(ctx, t, *access, settings);
}

Manager::Outcome Manager::collectServer(const base::Context& ctx, const Task& t,
                                        const inventory::Access& access,
                                        const appdata::Settings& settings) {
  redfish::TransportOptions topts;
  topts.legacy = access.device.legacy_tls;
  std::shared_ptr<http::Transport> hc = redfish::NewHTTPClient(topts);
  std::shared_ptr<httprec::Recorder> recorder;
  // The recorder wraps the transport and takes its place, so the driver's requests pass through it
  // without the driver knowing.
  if (settings.record) {
    recorder = httprec::NewRecorder(hc);
    hc = recorder;
  }
  log().Info("开始收集", {{"设备", access.device.mgmt_ip}, {"客户", access.device.customer}});

  collect::Store store = storeFor(t, access, settings);
  drivers::Request req;
  req.address = access.device.mgmt_ip;
  req.user = access.user;
  req.password = access.password;
  req.brand = brandHint(access.device.vendor);
  req.accept_eula = settings.accept_eula;
  req.snapshot = settings.redfish_snapshot;
  req.http_client = hc;
  req.user_agent = buildinfo::UserAgent();
  // Points at a local, so it is valid for the length of the collect call below and must not be
  // kept by the driver.
  req.store = &store;
  const std::string id = t.id;
  req.progress = [this, id](const collect::Event& e) { progress(id, e); };
  req.sleep = options_.sleep;

  Outcome out;
  out.result = options_.collect(ctx, req);
  if (recorder) {
    // The closure shares ownership of the recorder, which lets run take the snapshot after this
    // method has returned.
    out.record = [recorder]() -> std::optional<DiagRecord> {
      httprec::Cassette c = recorder->Snapshot();
      stampRecord(c);
      return DiagRecord{DiagRecord::Kind::kHTTP, c.Marshal()};
    };
  }
  return out;
}

// The network and storage routes hand the device to the SSH drivers through
// the same dispatch.
Manager::Outcome Manager::collectNetwork(const base::Context& ctx, const Task& t,
                                         const inventory::Access& access,
                                         const appdata::Settings& settings) {
  std::shared_ptr<netdev::Recorder> recorder;
  // A null recorder means recording is off; out.record then stays empty and run stores nothing.
  if (settings.record) recorder = std::make_shared<netdev::Recorder>(netdev::Recorder::kBudget);
  log().Info("开始收集",
             {{"设备", access.device.mgmt_ip}, {"客户", access.device.customer}, {"方式", "SSH"}});
  Outcome out = collectSSH(ctx, t, access, settings, "network", recorder);
  if (recorder) {
    out.record = [recorder]() -> std::optional<DiagRecord> {
      netdev::NetRecord r = recorder->Snapshot();
      stampRecord(r);
      return DiagRecord{DiagRecord::Kind::kNet, base::MarshalIndent(r.ToJson())};
    };
  }
  return out;
}

Manager::Outcome Manager::collectStorage(const base::Context& ctx, const Task& t,
                                         const inventory::Access& access,
                                         const appdata::Settings& settings) {
  std::shared_ptr<sshx::Recorder> recorder;
  if (settings.record) recorder = std::make_shared<sshx::Recorder>();
  Outcome out = collectSSH(ctx, t, access, settings, "storage", nullptr, recorder);
  if (recorder) {
    out.record = [recorder]() -> std::optional<DiagRecord> {
      sshx::Record r = recorder->Snapshot();
      stampRecord(r);
      return DiagRecord{DiagRecord::Kind::kSSH, r.Marshal()};
    };
  }
  return out;
}

// Shared by the network and storage routes, which each pass their own kind of recorder. It returns
// no record function; the caller adds one if it made a recorder.
Manager::Outcome Manager::collectSSH(const base::Context& ctx, const Task& t,
                                     const inventory::Access& access,
                                     const appdata::Settings& settings, std::string type,
                                     std::shared_ptr<netdev::Recorder> net_recorder,
                                     std::shared_ptr<sshx::Recorder> ssh_recorder) {
  collect::Store store = storeFor(t, access, settings);
  drivers::Request req;
  req.type = std::move(type);
  req.address = access.device.mgmt_ip;
  req.user = access.user;
  req.password = access.password;
  if (req.type == "network") req.enable = access.enable;
  // The key saved from an earlier collection goes to the driver, and writeBack stores the one that
  // comes back if it isn't empty.
  req.host_key = access.device.ssh_host_key;
  req.store = &store;
  const std::string id = t.id;
  req.progress = [this, id](const collect::Event& e) { progress(id, e); };
  req.net_recorder = std::move(net_recorder);
  req.ssh_recorder = std::move(ssh_recorder);
  return Outcome{options_.collect(ctx, req), nullptr};
}

collect::Store Manager::storeFor(const Task& t, const inventory::Access& access,
                                 const appdata::Settings& settings) {
  return collect::Store(settings.output_dir, access.device.customer,
                        {std::string(buildinfo::kProduct), std::string(buildinfo::kVersion)}, t.batch_id);
}

// Called by drivers during a collection. It takes both mutexes, so it must not be reached with
// either held. Events for a task that is gone or no longer running are dropped, as are repeats
// with the same stage, percent and message.
void Manager::progress(const std::string& id, const collect::Event& e) {
  std::lock_guard pub(pub_mu_);
  Task copy;
  {
    std::lock_guard lock(mu_);
    Item* it = findLocked(id);
    if (!it || it->t.state != "running") return;
    Task& t = it->t;
    const int index = static_cast<int>(e.stage);
    if (t.stage_index == index && t.percent == e.percent && t.message == e.message) return;
    t.stage = std::string(collect::StageString(e.stage));
    t.stage_index = index;
    t.percent = e.percent;
    t.message = e.message;
    copy = t;
  }
  publishTask(copy);
  log().Debug("收集进度",
              {{"设备", copy.mgmt_ip}, {"阶段", copy.stage}, {"进度", copy.percent}, {"说明", copy.message}});
}

// Carries the outcome over to the device library. A cancelled task leaves the library untouched, a
// failed one sets the last-collect entry, and a successful one also updates identity, host key and
// status.
void Manager::writeBack(const Task& t, const std::optional<collect::Result>& result) {
  inventory::Store& lib = *options_.devices;
  const SysTime now = Now();
  std::optional<inventory::Device> device;
  if (t.state == "canceled") {
    log().Info("收集已取消", {{"设备", t.mgmt_ip}});
    return;
  }
  if (t.state == "failed") {
    device = lib.SetLastCollect(t.device_id, {now, false, t.kind + "：" + t.error, ""});
    if (device) {
      std::lock_guard pub(pub_mu_);
      publishDevice(*device);
    }
    log().Warn("收集失败", {{"设备", t.mgmt_ip}, {"原因", t.kind}, {"错误", t.error}});
    return;
  }
  if (!result) return;
  const collect::Device& found = result->manifest.device;
  lib.SetIdentity(t.device_id, {found.vendor, found.model, found.serial, found.hostname, firmwareOf(found)});
  if (!result->ssh_host_key.empty()) lib.SetSSHHostKey(t.device_id, result->ssh_host_key);
  // A finished collection proves that the device was reachable and the login worked, so both are
  // marked good and old error messages are cleared.
  lib.SetStatus(t.device_id, [&](inventory::Status& s) {
    s.reach = "service";
    s.reach_message.clear();
    s.checked_at = now;
    s.login = "ok";
    s.login_message.clear();
    s.login_at = now;
  });
  std::string message = "已保存 " + (t.result ? t.result->file : std::string());
  if (!result->warnings.empty()) message += "；" + base::Join(result->warnings, "；");
  // Comes last, so the device it returns and publishes already includes the identity and status
  // set above. Nothing is published if no device comes back.
  device = lib.SetLastCollect(t.device_id, {now, true, message, result->dir});
  if (device) {
    std::lock_guard pub(pub_mu_);
    publishDevice(*device);
  }
  log().Info("收集完成", {{"设备", t.mgmt_ip}, {"文件", result->path}});
}

}  // namespace kestrov::tasks

/*
 * Keeps devices and shared credential templates in memory and mirrors them to devices.json, with
 * passwords in sealed form. Open loads the file through decode, or moves a damaged one aside and
 * starts empty. User edits are written at once by saveLocked, while status, identity, host key and
 * collection results go through saveSoon and a background thread writes them a little later. The
 * mutex mu_ guards the lists, the revision and the flush state, and helpers ending in Locked need
 * it held. Close must come before destruction if a delayed save is to reach the disk.
 */
#include "inventory/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "inventory/addresses.h"
#include "sshx/fingerprint.h"

namespace kestrov::inventory {

namespace {

// Lengths are checked with base::RuneCount, so the limits are in characters and not in bytes of
// UTF-8.
constexpr size_t kTextLimit = 128;
constexpr size_t kNotesLimit = 2000;
constexpr size_t kPasswordLimit = 256;

// Trims, and unless keep_inner, folds every inner run of white space into
// one space.
std::string Fold(std::string_view s, bool keep_inner) {
  std::string_view t = base::TrimSpace(s);
  if (keep_inner) return std::string(t);
  std::string out;
  bool space = false;
  while (!t.empty()) {
    base::DecodedRune d = base::DecodeRune(t);
    // A broken byte decodes to the error rune with size 1. It is never taken for white space and
    // is copied through unchanged.
    bool is_space = !(d.rune == base::kRuneError && d.size == 1) && base::IsSpace(d.rune);
    if (is_space) {
      space = true;
    } else {
      // A run of spaces is only remembered until the next visible character arrives. "a", three
      // spaces, "b" therefore gives "a b", and nothing is written for a run with no text before
      // it.
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(t.substr(0, d.size));
    }
    t.remove_prefix(d.size);
  }
  return out;
}

// For messages only; the stored customer stays empty.
std::string CustomerText(const std::string& c) { return c.empty() ? "未填客户" : c; }

std::string TimeText(SysTime t) { return base::FormatRFC3339Nano(t); }

base::Error WrongType(std::string_view key) {
  return base::Error::New(fmt::format("字段 {} 的类型不对", key));
}

// Readers for stored records: a member of the wrong type fails the file.
struct Reader {
  const base::Json& j;
  // The first error sticks: later reads return at once and leave their targets alone. A caller can
  // read a whole record and test this once at the end.
  base::Error err;

  void Text(std::string_view key, std::string& out) {
    if (err) return;
    const base::Json* m = base::Member(j, key);
    // A missing or null member keeps the value that out already has, so the defaults of the record
    // apply.
    if (!m || m->is_null()) return;
    if (!m->is_string()) {
      err = WrongType(key);
      return;
    }
    out = m->get<std::string>();
  }
  void Bool(std::string_view key, bool& out) {
    if (err) return;
    const base::Json* m = base::Member(j, key);
    if (!m || m->is_null()) return;
    if (!m->is_boolean()) {
      err = WrongType(key);
      return;
    }
    out = m->get<bool>();
  }
  void Time(std::string_view key, SysTime& out) {
    // Reading into an optional first keeps out unchanged when the member is missing or empty.
    std::optional<SysTime> t;
    Time(key, t);
    if (t) out = *t;
  }
  void Time(std::string_view key, std::optional<SysTime>& out) {
    std::string text;
    Text(key, text);
    if (err || text.empty()) return;
    auto t = base::ParseRFC3339(text);
    if (!t.ok()) {
      err = t.error();
      return;
    }
    out = *t;
  }
  // A null result means absent, null or of the wrong type; only the last of these sets err.
  const base::Json* Object(std::string_view key) {
    if (err) return nullptr;
    const base::Json* m = base::Member(j, key);
    if (!m || m->is_null()) return nullptr;
    if (!m->is_object()) {
      err = WrongType(key);
      return nullptr;
    }
    return m;
  }
};

// Device::WriteJson writes the same status members by hand, and decode reads them back, so a new
// member has to be added in all three places.
base::OrderedJson StatusJson(const Status& s) {
  base::OrderedJson j;
  j["reach"] = s.reach;
  if (!s.reach_message.empty()) j["reach_message"] = s.reach_message;
  if (s.checked_at) j["checked_at"] = TimeText(*s.checked_at);
  j["login"] = s.login;
  if (!s.login_message.empty()) j["login_message"] = s.login_message;
  if (s.login_at) j["login_at"] = TimeText(*s.login_at);
  return j;
}

// An address as a sortable IP: family (4 before 6) and bytes.
std::optional<std::pair<int, std::string>> IPKey(const std::string& s) {
  if (auto v4 = base::ParseIPv4(s)) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>((*v4 >> (24 - 8 * i)) & 255);
    return std::make_pair(4, b);
  }
  // An IPv6 address has at least one colon, so other text skips the second parse.
  if (s.find(':') == std::string::npos) return std::nullopt;
  if (auto v6 = base::ParseIPv6(s))
    return std::make_pair(6, std::string(reinterpret_cast<const char*>(v6->data()), 16));
  return std::nullopt;
}

}  // namespace

const base::Error& ErrNotFound() {
  // One shared instance lets callers recognise this error with base::Is instead of comparing its
  // text.
  static const base::Error e = base::Error::New("设备或凭据模板不存在，可能已被删除");
  return e;
}

// --- records -------------------------------------------------------------

base::OrderedJson Device::ToJson() const {
  // Carries only the has_ flags and no secret. saveLocked adds the sealed strings to its own copy
  // of this object before writing the file.
  base::OrderedJson j;
  j["id"] = id;
  j["customer"] = customer;
  j["type"] = type;
  j["vendor"] = vendor;
  j["model"] = model;
  j["serial"] = serial;
  j["hostname"] = hostname;
  j["host_ip"] = host_ip;
  j["os"] = os;
  j["mgmt_ip"] = mgmt_ip;
  j["user"] = user;
  if (!credential_id.empty()) j["credential_id"] = credential_id;
  j["os_user"] = os_user;
  if (!ssh_host_key.empty()) j["ssh_host_key"] = ssh_host_key;
  j["firmware"] = firmware;
  j["location"] = location;
  j["notes"] = notes;
  j["legacy_tls"] = legacy_tls;
  j["has_password"] = has_password;
  j["has_os_password"] = has_os_password;
  j["has_enable"] = has_enable;
  j["status"] = StatusJson(status);
  if (last_collect) {
    base::OrderedJson lc;
    lc["at"] = TimeText(last_collect->at);
    lc["ok"] = last_collect->ok;
    lc["message"] = last_collect->message;
    if (!last_collect->dir.empty()) lc["dir"] = last_collect->dir;
    j["last_collect"] = lc;
  }
  j["created_at"] = TimeText(created_at);
  j["updated_at"] = TimeText(updated_at);
  return j;
}

// Writes the same members in the same order as ToJson, but straight to a writer without building
// an object first. The two must be changed together.
void Device::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("customer", customer);
  w.Field("type", type);
  w.Field("vendor", vendor);
  w.Field("model", model);
  w.Field("serial", serial);
  w.Field("hostname", hostname);
  w.Field("host_ip", host_ip);
  w.Field("os", os);
  w.Field("mgmt_ip", mgmt_ip);
  w.Field("user", user);
  if (!credential_id.empty()) w.Field("credential_id", credential_id);
  w.Field("os_user", os_user);
  if (!ssh_host_key.empty()) w.Field("ssh_host_key", ssh_host_key);
  w.Field("firmware", firmware);
  w.Field("location", location);
  w.Field("notes", notes);
  w.Field("legacy_tls", legacy_tls);
  w.Field("has_password", has_password);
  w.Field("has_os_password", has_os_password);
  w.Field("has_enable", has_enable);
  w.Key("status");
  w.BeginObject();
  w.Field("reach", status.reach);
  if (!status.reach_message.empty()) w.Field("reach_message", status.reach_message);
  if (status.checked_at) w.Field("checked_at", TimeText(*status.checked_at));
  w.Field("login", status.login);
  if (!status.login_message.empty()) w.Field("login_message", status.login_message);
  if (status.login_at) w.Field("login_at", TimeText(*status.login_at));
  w.EndObject();
  if (last_collect) {
    w.Key("last_collect");
    w.BeginObject();
    w.Field("at", TimeText(last_collect->at));
    w.Field("ok", last_collect->ok);
    w.Field("message", last_collect->message);
    if (!last_collect->dir.empty()) w.Field("dir", last_collect->dir);
    w.EndObject();
  }
  w.Field("created_at", TimeText(created_at));
  w.Field("updated_at", TimeText(updated_at));
  w.EndObject();
}

std::string Device::Key() const {
  if (!mgmt_ip.empty()) return base::ToLowerASCII(mgmt_ip);
  return "主机 " + base::ToLowerASCII(host_ip);
}

std::string Device::Label() const { return customer.empty() ? mgmt_ip : customer + " " + mgmt_ip; }

// Network and storage devices are reached at their management address, other types at the host
// address. apply compares this value before and after a change to decide whether the stored host
// key still belongs to the device.
std::string Device::SSHAddr() const {
  return type == "network" || type == "storage" ? mgmt_ip : host_ip;
}

base::OrderedJson Credential::ToJson() const {
  base::OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  j["user"] = user;
  j["notes"] = notes;
  j["has_password"] = has_password;
  j["used_by"] = used_by;
  j["created_at"] = TimeText(created_at);
  j["updated_at"] = TimeText(updated_at);
  return j;
}

// A missing or null member leaves the field unset, which means no change, while an empty string is
// a value and can clear a text field. Members not listed here are ignored; firmware is one of
// them, since SetIdentity fills it in.
base::Result<Patch> Patch::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("请求内容不是 JSON 对象");
  Patch p;
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> base::Error {
    const base::Json* m = base::Member(j, key);
    if (!m) return {};
    if (m->is_null()) return {};
    if (!m->is_string()) return WrongType(key);
    out = m->get<std::string>();
    return {};
  };
  TRY(text("customer", p.customer));
  TRY(text("type", p.type));
  TRY(text("vendor", p.vendor));
  TRY(text("model", p.model));
  TRY(text("serial", p.serial));
  TRY(text("hostname", p.hostname));
  TRY(text("host_ip", p.host_ip));
  TRY(text("os", p.os));
  TRY(text("mgmt_ip", p.mgmt_ip));
  TRY(text("user", p.user));
  TRY(text("password", p.password));
  TRY(text("credential_id", p.credential_id));
  TRY(text("os_user", p.os_user));
  TRY(text("os_password", p.os_password));
  TRY(text("ssh_host_key", p.ssh_host_key));
  TRY(text("enable", p.enable));
  TRY(text("location", p.location));
  TRY(text("notes", p.notes));
  if (const base::Json* m = base::Member(j, "legacy_tls"); m && !m->is_null()) {
    if (!m->is_boolean()) return WrongType("legacy_tls");
    p.legacy_tls = m->get<bool>();
  }
  return p;
}

// --- opening and saving ----------------------------------------------------

Store::Store(std::string path, std::shared_ptr<const secret::Box> box, StoreOptions options)
    : path_(std::move(path)), box_(std::move(box)), options_(std::move(options)) {
  // The thread is running before Open has read the file, so Open has to hold mu_ while it fills or
  // clears the lists.
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

Store::~Store() {
  // The loop leaves on a stop request without writing, so a delayed save still pending here is
  // dropped. Waking it avoids sitting out the rest of the delay.
  flusher_.request_stop();
  flush_cv_.notify_all();
}

SysTime Store::Now() const {
  // Record timestamps follow this replaceable clock. The flush delay and the name of a backup file
  // do not use it.
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

base::Error Store::decode(const base::Json& j) {
  // Appends straight to devices_ and creds_, so an error halfway leaves them partly filled and
  // Open has to clear them. Needs mu_ held.
  if (!j.is_object()) return base::Error::New("不是 JSON 对象");
  auto format = base::StringMember(j, "format");
  // Both format marks are accepted, but saveLocked writes only kFormat, so a file with the legacy
  // mark changes over at its first save.
  if (!format || (*format != kFormat && *format != kLegacyFormat))
    return base::Error::New("格式标记不对");
  if (const base::Json* list = base::Member(j, "devices"); list && !list->is_null()) {
    if (!list->is_array()) return WrongType("devices");
    for (const base::Json& e : *list) {
      // A null entry is skipped, while any other entry that is not an object fails the whole file.
      if (e.is_null()) continue;
      if (!e.is_object()) return WrongType("devices");
      StoredDevice s;
      Device& d = s.d;
      Reader r{e, {}};
      r.Text("id", d.id);
      r.Text("customer", d.customer);
      r.Text("type", d.type);
      r.Text("vendor", d.vendor);
      r.Text("model", d.model);
      r.Text("serial", d.serial);
      r.Text("hostname", d.hostname);
      r.Text("host_ip", d.host_ip);
      r.Text("os", d.os);
      r.Text("mgmt_ip", d.mgmt_ip);
      r.Text("user", d.user);
      r.Text("credential_id", d.credential_id);
      r.Text("os_user", d.os_user);
      r.Text("ssh_host_key", d.ssh_host_key);
      r.Text("firmware", d.firmware);
      r.Text("location", d.location);
      r.Text("notes", d.notes);
      r.Bool("legacy_tls", d.legacy_tls);
      r.Text("password", s.password);
      r.Text("os_password", s.os_password);
      r.Text("enable", s.enable);
      if (const base::Json* st = r.Object("status")) {
        Reader rs{*st, {}};
        rs.Text("reach", d.status.reach);
        rs.Text("reach_message", d.status.reach_message);
        rs.Time("checked_at", d.status.checked_at);
        rs.Text("login", d.status.login);
        rs.Text("login_message", d.status.login_message);
        rs.Time("login_at", d.status.login_at);
        // The nested reader keeps its own error, which r.err would not show, so it is checked
        // before going on.
        if (rs.err) return rs.err;
      }
      if (const base::Json* lc = r.Object("last_collect")) {
        LastCollect rec;
        Reader rl{*lc, {}};
        rl.Time("at", rec.at);
        rl.Bool("ok", rec.ok);
        rl.Text("message", rec.message);
        rl.Text("dir", rec.dir);
        if (rl.err) return rl.err;
        d.last_collect = rec;
      }
      r.Time("created_at", d.created_at);
      r.Time("updated_at", d.updated_at);
      if (r.err) return r.err;
      // Records are looked up by id, so one without an id could not be reached. It is left out
      // here and is gone from the file after the next save.
      if (d.id.empty()) continue;
      // A check cut short by the end of the last run has no result.
      if (d.status.reach == "checking") d.status.reach.clear();
      if (d.status.login == "checking") d.status.login.clear();
      // The flags come from the sealed strings, not from the has_ members in the file, so editing
      // those by hand has no effect.
      d.has_password = !s.password.empty();
      d.has_os_password = !s.os_password.empty();
      d.has_enable = !s.enable.empty();
      devices_.push_back(std::move(s));
    }
  }
  // Bindings are not checked against this list. A device whose template is missing still loads,
  // and Access reports the problem when the account is needed.
  if (const base::Json* list = base::Member(j, "credentials"); list && !list->is_null()) {
    if (!list->is_array()) return WrongType("credentials");
    for (const base::Json& e : *list) {
      if (e.is_null()) continue;
      if (!e.is_object()) return WrongType("credentials");
      StoredCredential s;
      Reader r{e, {}};
      r.Text("id", s.c.id);
      r.Text("name", s.c.name);
      r.Text("user", s.c.user);
      r.Text("notes", s.c.notes);
      r.Text("password", s.password);
      r.Time("created_at", s.c.created_at);
      r.Time("updated_at", s.c.updated_at);
      if (r.err) return r.err;
      if (s.c.id.empty()) continue;
      s.c.has_password = !s.password.empty();
      creds_.push_back(std::move(s));
    }
  }
  return {};
}

base::Result<Store::Opened> Store::Open(const std::string& dir, std::shared_ptr<const secret::Box> box,
                                        StoreOptions options) {
  std::string path = base::JoinPath(dir, "devices.json");
  std::unique_ptr<Store> store(new Store(path, std::move(box), std::move(options)));
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // A missing file is a normal first start: an empty store and no notice. Any other read error
    // fails Open, because the file may be intact and must not be replaced by an empty one.
    if (base::IsNotExist(data.error())) return Opened{std::move(store), ""};
    return base::Wrap(data.error(), "读取设备库：");
  }
  base::Error bad;
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) {
    bad = parsed.error();
  } else {
    std::lock_guard lock(store->mu_);
    bad = store->decode(*parsed);
  }
  if (!bad) return Opened{std::move(store), ""};
  {
    std::lock_guard lock(store->mu_);
    // decode may have added records before it met the bad one. If the third device is wrong, the
    // first two are already in the list.
    store->devices_.clear();
    store->creds_.clear();
  }
  std::string backup = path + ".bad-" + base::LocalYYYYMMDD_HHMMSS(std::chrono::system_clock::now());
  // The damaged file has to be out of the way before the store is handed out, since the first save
  // would overwrite it. If it cannot be moved, Open fails and leaves it in place.
  if (base::Error e = base::AtomicReplace(path, backup))
    return base::Wrap(e, "设备库文件已损坏，也无法改名备份：");
  return Opened{std::move(store), "设备库文件无法读取，已新建空的设备库，原文件备份为 " + backup};
}

base::Error Store::saveLocked() {
  // Counted before the write, so the revision also moves when the write fails and the caller
  // restores the old records. A new number therefore means that something may have changed.
  ++revision_;
  base::OrderedJson j;
  j["format"] = kFormat;
  j["devices"] = base::OrderedJson::array();
  for (const StoredDevice& s : devices_) {
    base::OrderedJson d = s.d.ToJson();
    // This is the sealed text as held in memory. An empty one is left out, which decode reads back
    // as no password.
    if (!s.password.empty()) d["password"] = s.password;
    if (!s.os_password.empty()) d["os_password"] = s.os_password;
    if (!s.enable.empty()) d["enable"] = s.enable;
    j["devices"].push_back(std::move(d));
  }
  j["credentials"] = base::OrderedJson::array();
  for (const StoredCredential& s : creds_) {
    base::OrderedJson c = credCopyLocked(s).ToJson();
    if (!s.password.empty()) c["password"] = s.password;
    j["credentials"].push_back(std::move(c));
  }
  std::string bytes = base::MarshalIndent(j);
  base::Error e = options_.write_file ? options_.write_file(path_, bytes)
                                      : appdata::WriteFile(path_, bytes);
  if (e) return base::Wrap(e, "保存设备库：");
  return {};
}

void Store::saveSoon() {
  // Needs mu_ held. The revision moves at once, so readers see the change before it is on disk.
  ++revision_;
  // The first change sets the deadline and later ones join it. With a delay of two seconds,
  // changes at 0 s and 1.5 s are both written at about 2 s, and a steady stream of changes cannot
  // push the save back forever. After Close nothing more is scheduled.
  if (flush_pending_ || closed_) return;
  flush_pending_ = true;
  flush_at_ = std::chrono::steady_clock::now() + options_.flush_delay;
  flush_cv_.notify_all();
}

void Store::flushLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!flush_pending_) {
      // Waiting releases mu_, so other methods can work in the meantime. The return may also come
      // from a stop request, which the loop condition then sees.
      flush_cv_.wait(lock, stop, [&] { return flush_pending_; });
      continue;
    }
    // Close() may take the pending save over while we wait.
    if (flush_cv_.wait_until(lock, stop, flush_at_, [&] { return !flush_pending_; })) continue;
    // The wait ends without its condition being met both at the deadline and on a stop request, so
    // the stop needs its own test.
    if (stop.stop_requested()) break;
    // Cleared while mu_ is still held, so a change made after this write schedules a save of its
    // own.
    flush_pending_ = false;
    (void)saveLocked();  // a failed delayed save is silent; the next save writes everything
  }
}

base::Error Store::Close() {
  std::lock_guard lock(mu_);
  // From here on saveSoon only changes memory. Edits that call saveLocked directly still write the
  // file.
  closed_ = true;
  if (!flush_pending_) return {};
  // Taking the flag away makes the waiting thread go back to idle, so the pending save is written
  // once, here, and its error reaches the caller.
  flush_pending_ = false;
  flush_cv_.notify_all();
  return saveLocked();
}

// --- lookups -----------------------------------------------------------------

Store::StoredDevice* Store::findLocked(const std::string& id) {
  // The pointer leads into devices_ and is good only while mu_ is held and the vector is not
  // resized or replaced.
  for (auto& s : devices_) {
    if (s.d.id == id) return &s;
  }
  return nullptr;
}

const Store::StoredDevice* Store::findLocked(const std::string& id) const {
  for (const auto& s : devices_) {
    if (s.d.id == id) return &s;
  }
  return nullptr;
}

Store::StoredCredential* Store::findCredLocked(const std::string& id) {
  for (auto& s : creds_) {
    if (s.c.id == id) return &s;
  }
  return nullptr;
}

const Store::StoredCredential* Store::findCredLocked(const std::string& id) const {
  for (const auto& s : creds_) {
    if (s.c.id == id) return &s;
  }
  return nullptr;
}

uint64_t Store::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::vector<Device> Store::List() const {
  std::vector<Device> out;
  {
    // The records are copied under the lock and sorted after its release, so sorting does not hold
    // up other callers.
    std::lock_guard lock(mu_);
    out.reserve(devices_.size());
    for (const auto& s : devices_) out.push_back(s.d);
  }
  // Each address is read once, not at every comparison; only indices move.
  using IPSortKey = std::optional<std::pair<int, std::string>>;
  std::vector<IPSortKey> mgmt(out.size()), host(out.size());
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    mgmt[i] = IPKey(out[i].mgmt_ip);
    host[i] = IPKey(out[i].host_ip);
  }
  auto compare = [](const IPSortKey& ka, const std::string& a, const IPSortKey& kb, const std::string& b) {
    if (ka && kb) return *ka < *kb ? -1 : (*kb < *ka ? 1 : 0);
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Device& a = out[x];
    const Device& b = out[y];
    if (int c = a.customer.compare(b.customer); c != 0) return c < 0;
    if (int c = compare(mgmt[x], a.mgmt_ip, mgmt[y], b.mgmt_ip); c != 0) return c < 0;
    return compare(host[x], a.host_ip, host[y], b.host_ip) < 0;
  });
  std::vector<Device> sorted;
  sorted.reserve(out.size());
  // order holds every index exactly once, so each record can be moved out instead of copied.
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::optional<Device> Store::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (const StoredDevice* s = findLocked(id)) return s->d;
  return std::nullopt;
}

std::vector<std::string> Store::Customers() const {
  // The set sorts the names and drops exact repeats. Names that differ only in case stay separate
  // here, although the duplicate check treats them as one customer.
  std::set<std::string> names;
  std::lock_guard lock(mu_);
  for (const auto& s : devices_) {
    if (!s.d.customer.empty()) names.insert(s.d.customer);
  }
  return {names.begin(), names.end()};
}

// --- changes -------------------------------------------------------------------

base::Error Store::apply(StoredDevice& s, const Patch& p, bool seal) const {
  // Changes s field by field and returns at the first error, leaving the earlier changes in place.
  // Callers therefore pass a new record or a copy, never the stored one. mu_ must be held for the
  // template lookup.
  Device& d = s.d;
  // Has to be read before the type and the addresses change below.
  const std::string old_ssh = d.SSHAddr();
  struct TextField {
    const std::optional<std::string>& value;
    std::string& field;
    const char* label;
    size_t limit;
  };
  const TextField fields[] = {
      {p.customer, d.customer, "客户名称", kTextLimit},
      {p.vendor, d.vendor, "品牌", kTextLimit},
      {p.model, d.model, "型号", kTextLimit},
      {p.serial, d.serial, "序列号", kTextLimit},
      {p.hostname, d.hostname, "主机名", kTextLimit},
      {p.os, d.os, "操作系统", kTextLimit},
      {p.user, d.user, "管理口账号", kTextLimit},
      {p.os_user, d.os_user, "操作系统账号", kTextLimit},
      {p.location, d.location, "位置", kTextLimit},
      {p.notes, d.notes, "备注", kNotesLimit},
  };
  for (const TextField& f : fields) {
    if (!f.value) continue;
    // Comparing addresses picks out the notes, the one field that keeps its inner spaces and line
    // breaks.
    std::string v = Fold(*f.value, &f.field == &d.notes);
    if (base::RuneCount(v) > f.limit)
      return base::Error::New(fmt::format("{}太长（最多 {} 个字）", f.label, f.limit));
    f.field = std::move(v);
  }
  if (p.type) {
    auto [t, ok] = ParseType(*p.type);
    if (!ok)
      return base::Error::New(
          fmt::format("设备类型 {} 无效，可选：服务器、存储、网络、其他", base::Quote(*p.type)));
    d.type = TypeName(t);
  }
  if (p.mgmt_ip) {
    auto a = NormalizeAddress(*p.mgmt_ip);
    if (!a.ok()) return base::Errorf("{}：{}", "管理口 IP", a.error());
    d.mgmt_ip = *a;
  }
  if (p.host_ip) {
    auto a = NormalizeAddress(*p.host_ip);
    if (!a.ok()) return base::Errorf("{}：{}", "主机 IP", a.error());
    d.host_ip = *a;
  }
  if (p.credential_id) {
    std::string id(base::TrimSpace(*p.credential_id));
    // An empty id removes the binding, and Access then goes back to the device's own user and
    // password. Any other id must exist now.
    if (!id.empty() && !findCredLocked(id))
      return base::Error::New("所选的凭据模板不存在，可能已被删除");
    d.credential_id = id;
  }
  struct Secret {
    const std::optional<std::string>& value;
    std::string& sealed;
    bool& has;
    const char* label;
  };
  const Secret secrets[] = {
      {p.password, s.password, d.has_password, "管理口密码"},
      {p.os_password, s.os_password, d.has_os_password, "操作系统密码"},
      {p.enable, s.enable, d.has_enable, "enable 密码"},
  };
  for (const Secret& sec : secrets) {
    if (!sec.value) continue;
    if (base::RuneCount(*sec.value) > kPasswordLimit)
      return base::Error::New(fmt::format("{}太长（最多 {} 个字符）", sec.label, kPasswordLimit));
    // Without sealing, only the flag follows the patch and the sealed text stays as it was. Such a
    // record is good for checking a patch but not for storing.
    if (!seal) {
      sec.has = !sec.value->empty();
      continue;
    }
    auto sealed = box_->Seal(*sec.value);
    if (!sealed.ok()) return sealed.error();
    sec.sealed = *sealed;
    sec.has = !sec.sealed.empty();
  }
  if (p.ssh_host_key) d.ssh_host_key = sshx::NormalizeFingerprint(*p.ssh_host_key);
  if (p.legacy_tls) d.legacy_tls = *p.legacy_tls;
  // Tested after both addresses are in place, so one patch may clear the management address and
  // set the host address.
  if (d.mgmt_ip.empty() && d.host_ip.empty())
    return base::Error::New("请至少填写管理口 IP 或主机 IP");
  if (!p.ssh_host_key && d.SSHAddr() != old_ssh) d.ssh_host_key.clear();
  return {};
}

bool Store::duplicates(const Device& a, const Device& b) const {
  // The id test keeps a record from clashing with itself, also when Update is given the same id
  // twice.
  return a.id != b.id && base::EqualFold(a.customer, b.customer) && a.Key() == b.Key();
}

std::string Store::duplicateKey(const Device& d) {
  std::string customer = base::FoldCase(d.customer);
  return fmt::format("{}:{}{}", customer.size(), customer, d.Key());
}

base::Result<Device> Store::Add(const Patch& patch) {
  auto added = AddMany({patch}, false);
  if (!added.ok()) return added.error();
  // With one patch and no skipping, success means exactly one device, so front is valid.
  return added->front();
}

base::Result<std::vector<Device>> Store::AddMany(const std::vector<Patch>& patches,
                                                 bool skip_duplicates) {
  std::lock_guard lock(mu_);
  SysTime now = Now();
  std::vector<StoredDevice> accepted;
  std::unordered_set<std::string> taken;
  // Starts with the stored devices and grows with each accepted one, so two equal entries within
  // the batch are caught too. The set avoids comparing each new device with the whole list.
  for (const auto& other : devices_) taken.insert(duplicateKey(other.d));
  for (size_t i = 0; i < patches.size(); ++i) {
    StoredDevice s;
    s.d.id = base::RandomHex(8);
    // The type used when the patch does not name one.
    s.d.type = "server";
    s.d.created_at = now;
    s.d.updated_at = now;
    if (base::Error e = apply(s, patches[i])) {
      // A batch names the failing entry, counted from 1. Nothing has been added to devices_ yet,
      // so the whole batch is refused.
      if (patches.size() == 1) return e;
      return base::Errorf("第 {} 台：{}", i + 1, e);
    }
    if (!taken.insert(duplicateKey(s.d)).second) {
      // A skipped entry is missing from the result, which can then be shorter than patches, so
      // positions in the two need not match.
      if (skip_duplicates) continue;
      return base::Error::New(fmt::format("客户“{}”下已有管理口 IP 为 {} 的设备",
                                          CustomerText(s.d.customer), s.d.Key()));
    }
    accepted.push_back(std::move(s));
  }
  size_t before = devices_.size();
  for (auto& s : accepted) devices_.push_back(s);
  if (base::Error e = saveLocked()) {
    // The new records sit at the end, so cutting back to the old size undoes the addition.
    devices_.resize(before);
    return e;
  }
  std::vector<Device> out;
  for (const auto& s : accepted) out.push_back(s.d);
  return out;
}

base::Result<std::vector<Device>> Store::Update(const std::vector<std::string>& ids,
                                                const Patch& patch) {
  std::lock_guard lock(mu_);
  std::vector<size_t> index;
  for (const auto& id : ids) {
    size_t i = 0;
    while (i < devices_.size() && devices_[i].d.id != id) ++i;
    // One unknown id refuses the whole update before any record is touched.
    if (i == devices_.size()) return ErrNotFound();
    index.push_back(i);
  }
  SysTime now = Now();
  std::vector<StoredDevice> copies;
  for (size_t i : index) {
    StoredDevice copy = devices_[i];
    const StoredDevice& before = devices_[i];
    if (base::Error e = apply(copy, patch)) {
      if (ids.size() == 1) return e;
      const Device& d = before.d;
      std::string name = !d.mgmt_ip.empty() ? d.mgmt_ip : (!d.host_ip.empty() ? d.host_ip : d.id);
      return base::Errorf("{}：{}", name, e);
    }
    // The old login result says nothing about a new account, so it is cleared. Passwords are
    // compared in sealed form, so sealing the same password again counts as a change whenever the
    // sealed text differs.
    if (copy.d.user != before.d.user || copy.password != before.password ||
        copy.d.credential_id != before.d.credential_id || copy.enable != before.enable) {
      copy.d.status.login.clear();
      copy.d.status.login_message.clear();
    }
    copy.d.updated_at = now;
    copies.push_back(std::move(copy));
  }
  std::set<std::string> updating(ids.begin(), ids.end());
  for (size_t k = 0; k < copies.size(); ++k) {
    bool dup = false;
    for (const auto& other : devices_) {
      // Devices in this update are left out, because their old values are about to be replaced.
      // The loop below compares their new values with each other: giving two devices of one
      // customer the same management address fails at the second one.
      if (!updating.contains(other.d.id)) dup = dup || duplicates(copies[k].d, other.d);
    }
    for (size_t m = 0; m < k; ++m) dup = dup || duplicates(copies[k].d, copies[m].d);
    if (dup)
      return base::Error::New(fmt::format("修改后客户“{}”下会有两台管理口 IP 为 {} 的设备",
                                          CustomerText(copies[k].d.customer), copies[k].d.Key()));
  }
  // Kept whole, so a failed save can put every record back.
  std::vector<StoredDevice> previous = devices_;
  for (size_t k = 0; k < copies.size(); ++k) devices_[index[k]] = copies[k];
  if (base::Error e = saveLocked()) {
    devices_ = std::move(previous);
    return e;
  }
  std::vector<Device> out;
  for (size_t i : index) out.push_back(devices_[i].d);
  return out;
}

base::Result<int> Store::Delete(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::set<std::string> gone(ids.begin(), ids.end());
  std::vector<StoredDevice> previous = devices_;
  size_t removed = static_cast<size_t>(
      std::erase_if(devices_, [&](const StoredDevice& s) { return gone.contains(s.d.id); }));
  // Unknown ids are ignored. When none matches, there is no save and the revision stays the same.
  if (removed == 0) return 0;
  if (base::Error e = saveLocked()) {
    devices_ = std::move(previous);
    return e;
  }
  return static_cast<int>(removed);
}

base::Result<inventory::Access> Store::Access(const std::string& id) const {
  std::lock_guard lock(mu_);
  const StoredDevice* s = findLocked(id);
  if (!s) return ErrNotFound();
  std::string user = s->d.user;
  std::string sealed = s->password;
  // A template replaces user and password as a pair, so the two never come from different sources.
  // The enable password always comes from the device.
  if (!s->d.credential_id.empty()) {
    const StoredCredential* c = findCredLocked(s->d.credential_id);
    // There is no fall back to the device's own account here, even if one is stored.
    if (!c) return base::Error::New("设备绑定的凭据模板已被删除，请重新设置账号");
    user = c->c.user;
    sealed = c->password;
  }
  if (s->d.mgmt_ip.empty()) return base::Error::New("没有填写管理口 IP");
  if (user.empty()) return base::Error::New("没有填写管理口账号");
  // The checks run before anything is opened, so a missing entry gives a message of its own and
  // not an unsealing error.
  if (sealed.empty()) return base::Error::New("没有填写管理口密码");
  auto password = box_->Open(sealed);
  if (!password.ok()) return password.error();
  std::string enable;
  if (!s->enable.empty()) {
    auto opened = box_->Open(s->enable);
    if (!opened.ok()) return opened.error();
    enable = *opened;
  }
  return inventory::Access{s->d, user, *password, enable};
}

std::optional<Device> Store::SetSSHHostKey(const std::string& id, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  StoredDevice* s = findLocked(id);
  if (!s) return std::nullopt;
  // Only the first key is recorded. If a key is already stored, the new one is ignored and the
  // returned device shows the stored one, so a caller can compare them. Replacing it takes a
  // patch.
  if (s->d.ssh_host_key.empty()) {
    s->d.ssh_host_key = sshx::NormalizeFingerprint(fingerprint);
    saveSoon();
  }
  return s->d;
}

std::optional<Device> Store::SetStatus(const std::string& id,
                                       const std::function<void(Status&)>& mutate) {
  std::lock_guard lock(mu_);
  StoredDevice* s = findLocked(id);
  if (!s) return std::nullopt;
  // Runs with mu_ held, so the callback should be short and must not call back into the store.
  mutate(s->d.status);
  saveSoon();
  return s->d;
}

std::optional<Device> Store::SetIdentity(const std::string& id, const Identity& identity) {
  std::lock_guard lock(mu_);
  StoredDevice* s = findLocked(id);
  if (!s) return std::nullopt;
  auto take = [](std::string_view value, std::string& field) {
    std::string_view v = base::TrimSpace(value);
    // An empty report keeps the known value, and a long one is cut to the limit, where apply would
    // refuse it.
    if (!v.empty()) field = std::string(base::TruncateRunes(v, kTextLimit));
  };
  take(identity.vendor, s->d.vendor);
  take(identity.model, s->d.model);
  take(identity.serial, s->d.serial);
  take(identity.firmware, s->d.firmware);
  // A hostname already on record is kept, while the four fields above follow what the device
  // reports.
  if (s->d.hostname.empty()) take(identity.hostname, s->d.hostname);
  saveSoon();
  return s->d;
}

std::optional<Device> Store::SetLastCollect(const std::string& id, const LastCollect& record) {
  std::lock_guard lock(mu_);
  StoredDevice* s = findLocked(id);
  if (!s) return std::nullopt;
  s->d.last_collect = record;
  saveSoon();
  return s->d;
}

// --- credential templates --------------------------------------------------------

Credential Store::credCopyLocked(const StoredCredential& s) const {
  Credential c = s.c;
  // Counted anew for each copy, so the number follows the current bindings and no other method has
  // to maintain it.
  c.used_by = 0;
  for (const auto& d : devices_) {
    if (d.d.credential_id == c.id) ++c.used_by;
  }
  return c;
}

base::Error Store::applyCred(StoredCredential& s, const CredentialPatch& p) const {
  // Writes into s before checking it. AddCredential passes a record not yet stored, and
  // UpdateCredential keeps a copy to restore.
  Credential& c = s.c;
  if (p.name) c.name = Fold(*p.name, false);
  if (p.user) c.user = std::string(base::TrimSpace(*p.user));
  if (p.notes) c.notes = std::string(base::TrimSpace(*p.notes));
  // The checks look at the merged record, not the patch. A patch with only notes passes because
  // the stored name and user are still there, while a new template needs both.
  if (c.name.empty()) return base::Error::New("请填写模板名称");
  if (c.user.empty()) return base::Error::New("请填写账号");
  if (base::RuneCount(c.name) > kTextLimit || base::RuneCount(c.user) > kTextLimit)
    return base::Error::New(fmt::format("名称或账号太长（最多 {} 个字）", kTextLimit));
  if (base::RuneCount(c.notes) > kNotesLimit)
    return base::Error::New(fmt::format("备注太长（最多 {} 个字）", kNotesLimit));
  for (const auto& other : creds_) {
    // Skipping its own id lets a template keep its name or change only the case, such as "Ops" to
    // "ops".
    if (other.c.id != c.id && base::EqualFold(other.c.name, c.name))
      return base::Error::New(fmt::format("已有名为“{}”的凭据模板", c.name));
  }
  if (p.password) {
    if (base::RuneCount(*p.password) > kPasswordLimit)
      return base::Error::New(fmt::format("密码太长（最多 {} 个字符）", kPasswordLimit));
    auto sealed = box_->Seal(*p.password);
    if (!sealed.ok()) return sealed.error();
    s.password = *sealed;
    c.has_password = !s.password.empty();
  }
  return {};
}

std::vector<Credential> Store::Credentials() const {
  std::vector<Credential> out;
  {
    std::lock_guard lock(mu_);
    // Each copy counts its bound devices, so the lock has to cover the whole loop.
    for (const auto& s : creds_) out.push_back(credCopyLocked(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Credential& a, const Credential& b) { return a.name < b.name; });
  return out;
}

base::Result<Credential> Store::AddCredential(const CredentialPatch& patch) {
  std::lock_guard lock(mu_);
  SysTime now = Now();
  StoredCredential s;
  s.c.id = base::RandomHex(8);
  s.c.created_at = now;
  s.c.updated_at = now;
  TRY(applyCred(s, patch));
  creds_.push_back(s);
  if (base::Error e = saveLocked()) {
    // mu_ has been held since the push, so the last record is the one just added.
    creds_.pop_back();
    return e;
  }
  return credCopyLocked(s);
}

base::Result<Credential> Store::UpdateCredential(const std::string& id, const CredentialPatch& patch) {
  std::lock_guard lock(mu_);
  StoredCredential* s = findCredLocked(id);
  if (!s) return ErrNotFound();
  // The stored record is changed in place, so this copy is what undoes a refused patch or a failed
  // save. s stays valid because creds_ is not resized here.
  StoredCredential before = *s;
  if (base::Error e = applyCred(*s, patch)) {
    *s = before;
    return e;
  }
  s->c.updated_at = Now();
  std::vector<StoredDevice> devices_before = devices_;
  // Bound devices log in with this account, so a new user or password makes their last login
  // result void. A change of name or notes leaves it alone.
  if (s->c.user != before.c.user || s->password != before.password) {
    for (auto& d : devices_) {
      if (d.d.credential_id != id) continue;
      d.d.status.login.clear();
      d.d.status.login_message.clear();
    }
  }
  if (base::Error e = saveLocked()) {
    *s = before;
    // Brings back the login results cleared above together with the template.
    devices_ = std::move(devices_before);
    return e;
  }
  return credCopyLocked(*s);
}

Store::Deleted Store::DeleteCredential(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!findCredLocked(id)) return {0, ErrNotFound()};
  int unbound = 0;
  for (auto& d : devices_) {
    if (d.d.credential_id == id) {
      // The binding is removed in the same save as the template, so the written file has no device
      // pointing at it. Each device's own account was kept and applies again.
      d.d.credential_id.clear();
      ++unbound;
    }
  }
  std::erase_if(creds_, [&](const StoredCredential& s) { return s.c.id == id; });
  return {unbound, saveLocked()};
}

std::optional<Credential> Store::credentialByName(std::string_view name) const {
  std::string_view want = base::TrimSpace(name);
  std::lock_guard lock(mu_);
  for (const auto& s : creds_) {
    // Ignores case like the uniqueness check in applyCred. decode does not check names, so with
    // equal names in a loaded file the first one wins.
    if (base::EqualFold(s.c.name, want)) return credCopyLocked(s);
  }
  return std::nullopt;
}

}  // namespace kestrov::inventory

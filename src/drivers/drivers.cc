/*
 * Picks a way to collect from a device and runs it. Network and storage requests go straight to
 * their own collectors; for the rest a Redfish client reads the service root, logs in and reads
 * the first manager and system. Those resources name the brand unless the request already did, and
 * the brand table supplies the driver that does the collecting. One session serves identification,
 * the driver and a health snapshot that may run beside it, so the snapshot has to end before
 * logout. Identify takes the same opening steps but runs no driver.
 */
#include "drivers/drivers.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "base/text.h"
#include "collect/dell/dell.h"
#include "collect/hpe/hpe.h"
#include "collect/huawei/huawei.h"
#include "collect/inspur/inspur.h"
#include "collect/lenovo/lenovo.h"
#include "collect/standard/standard.h"
#include "redfish/errors.h"

namespace kestrov::drivers {

namespace {

// Invalid bytes end a word just as symbols do, so broken UTF-8 can't join two words. "hp® server"
// gives "hp" and "server". Case is kept, so the caller lowercases first.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view piece = text.substr(0, d.size);
    text.remove_prefix(d.size);
    bool invalid = d.rune == base::kRuneError && d.size == 1;
    // Words are runs of letters and digits; symbols such as ® ™ · ×
    // separate them like spaces.
    bool word = !invalid && base::IsLetterOrDigit(d.rune);
    if (word) {
      cur.append(piece);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it must be cleared before the next word
      // is appended.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The spaces keep the keys apart for Words: keys Hpe and Links become "Hpe Links". An empty map
// gives an empty string, which Detect skips.
std::string SortedKeys(const std::map<std::string, base::Json>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out;
}

// Only the first member is read, even when the collection has several. An empty collection is an
// error that carries ErrNotSupported's text.
base::Result<redfish::Resource> first(const base::Context& ctx, redfish::Client& c, const std::string& collection) {
  auto members = c.Members(ctx, collection);
  if (!members.ok()) return members.error();
  if (members->empty()) return base::Errorf("{} 是空的：{}", collection, redfish::ErrNotSupported());
  base::Json j;
  if (auto r = c.Get(ctx, members->front(), &j); r.error) return r.error;
  redfish::Resource res = redfish::Resource::FromJson(j);
  // A document that leaves out its own id gets the path it was fetched from, so callers still have
  // an address for it.
  if (res.odata_id.empty()) res.odata_id = members->front();
  return res;
}

struct ManagerAndSystem {
  redfish::Resource manager;
  redfish::Resource system;
};

// The manager is required, but the system is not: if it can't be read, an empty Resource takes its
// place, and model, serial and host name simply stay blank.
base::Result<ManagerAndSystem> identify(const base::Context& ctx, redfish::Client& c,
                                        const std::optional<redfish::ServiceRoot>& root) {
  // A missing root, or one that doesn't name the collection, falls back to the usual Redfish path.
  std::string managers = root && !root->managers.empty() ? root->managers : "/redfish/v1/Managers";
  std::string systems = root && !root->systems.empty() ? root->systems : "/redfish/v1/Systems";
  auto manager = first(ctx, c, managers);
  if (!manager.ok()) return base::Wrap(manager.error(), "读取管理器：");
  auto system = first(ctx, c, systems);
  return ManagerAndSystem{*manager, system.ok() ? *system : redfish::Resource{}};
}

// The vendor written for a server collected the standard way: what the
// system says of itself, else what the service root says.
std::string standardVendor(const redfish::ServiceRoot* root, const redfish::Resource& system) {
  std::string v(base::TrimSpace(system.manufacturer));
  // The check comes after trimming, so a manufacturer made only of spaces also gives way to the
  // root's vendor.
  if (v.empty() && root) v = base::TrimSpace(root->vendor);
  return v.empty() ? "Redfish" : v;
}

// Gives an empty string when the URL can't be parsed.
std::string HostOf(const std::string& base_url) {
  auto u = http::ParseURL(base_url);
  return u.ok() ? u->hostname : "";
}

// Logs out on every way out of the scope.
struct LogoutGuard {
  redfish::Client* c;
  // Held by reference, so the context must outlive the guard.
  const base::Context& ctx;
  ~LogoutGuard() {
    if (c) (void)c->Logout(ctx);
  }
};

}  // namespace

// Built once, on first use, and shared from then on. The order matters to Detect, which returns
// the first entry that matches a text. The xFusion and Huawei entries share one driver instance.
const std::vector<Brand>& Brands() {
  static const std::vector<Brand> brands = [] {
    auto ibmc = huawei::NewDriver();
    return std::vector<Brand>{
        {"xfusion", "xFusion", ibmc, {"xfusion"}, {}},
        {"huawei", "Huawei", ibmc, {"huawei"}, {}},
        {"inspur", "Inspur", inspur::NewDriver(), {"inspur", "ieit"}, {}},
        {"lenovo", "Lenovo", lenovo::NewDriver(), {"lenovo"}, {}},
        {"dell", "Dell", dell::NewDriver(), {"dell"}, {}},
        {"hpe", "HPE", hpe::NewDriver(), {"hpe", "hewlett"}, {"hp"}},
        // Every other server: never detected, chosen when nothing else is.
        {std::string(kStandardKey), "Redfish", standard::NewDriver(), {}, {}},
    };
  }();
  return brands;
}

// Ignores ASCII case and returns a copy. Collect dereferences the result for kStandardKey without
// a check, so that entry must stay in the table.
std::optional<Brand> BrandByKey(std::string_view key) {
  for (const auto& b : Brands()) {
    if (base::EqualFoldASCII(b.key, key)) return b;
  }
  return std::nullopt;
}

std::vector<std::string> brandKeys() {
  std::vector<std::string> out;
  for (const auto& b : Brands()) out.push_back(b.key);
  return out;
}

// Builds the choices shown for an unknown brand, as in "xfusion、huawei、inspur". The standard key
// is listed too.
std::string brandKeyList() {
  std::string out;
  for (const auto& k : brandKeys()) out += (out.empty() ? "" : "、") + k;
  return out;
}

// Null arguments are left out. The order of candidates is the order of trust: the system's
// manufacturer, the root's vendor, the OEM keys of root and manager, then the product. An earlier
// text that matches any brand wins over all later ones, so manufacturer "Lenovo" beats an OEM key
// "Dell".
std::optional<Brand> Detect(const redfish::ServiceRoot* root, const redfish::Resource* system,
                            const redfish::Resource* manager) {
  std::vector<std::string> candidates;
  if (system) candidates.push_back(system->manufacturer);
  if (root) candidates.push_back(root->vendor);
  if (root) candidates.push_back(SortedKeys(root->oem));
  if (manager) candidates.push_back(SortedKeys(manager->oem));
  if (root) candidates.push_back(root->product);
  for (const std::string& c : candidates) {
    // The comparisons below are case-sensitive, so the table's substrings and words must be
    // written in lower case.
    std::string text = base::ToLowerASCII(c);
    if (base::TrimSpace(text).empty()) continue;
    std::vector<std::string> words = Words(text);
    for (const auto& b : Brands()) {
      for (const auto& s : b.substrings) {
        if (text.find(s) != std::string::npos) return b;
      }
      // These must equal a whole word, which suits names too short for a substring search: "hp" is
      // found in "hp server" but not in "php".
      for (const auto& w : b.words) {
        if (std::find(words.begin(), words.end(), w) != words.end()) return b;
      }
    }
  }
  return std::nullopt;
}

// Dell keeps its service tag in the SKU field, so that is preferred there; a blank SKU falls back
// to the serial number, which other brands use directly.
std::string serialOf(const Brand* brand, const redfish::Resource& system) {
  if (brand && brand->key == "dell") {
    std::string sku(base::TrimSpace(system.sku));
    if (!sku.empty()) return sku;
  }
  return std::string(base::TrimSpace(system.serial_number));
}

namespace {
netdev::Request netRequest(const Request& req) {
  return {.address = req.address,
          .user = req.user,
          .password = req.password,
          .enable = req.enable,
          .host_key = req.host_key,
          .store = req.store,
          .progress = req.progress,
          .recorder = req.net_recorder,
          .dial = req.net_dial,
          .timing = req.net_timing};
}
synology::Request nasRequest(const Request& req) {
  return {.address = req.address,
          .user = req.user,
          .password = req.password,
          .host_key = req.host_key,
          .key = req.ssh_key,
          .store = req.store,
          .progress = req.progress,
          .recorder = req.ssh_recorder,
          .skip_archive = req.skip_nas_archive,
          .dial = req.nas_dial};
}
}  // namespace

// A brand named in the request is final and skips detection. Errors before the driver starts end
// the collection, except an HTTP error from the service root.
base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req) {
  if (req.type == "network") {
    auto r = netdev::Collect(ctx, netRequest(req));
    if (!r.ok()) return r.error();
    if (req.progress) req.progress({.stage = collect::Stage::kDone, .percent = -1, .message = "已保存到 " + r->path});
    return r;
  }
  if (req.type == "storage") return synology::Collect(ctx, nasRequest(req));
  std::optional<Brand> chosen;
  // Checked before the client is created, so a mistyped key fails without contacting the server.
  if (!req.brand.empty()) {
    chosen = BrandByKey(req.brand);
    if (!chosen) return base::Error::New(fmt::format("不认识品牌 {}，可选：{}", base::Quote(req.brand), brandKeyList()));
  }
  auto client = redfish::Client::New(req.address, req.http_client, req.user_agent, req.sleep);
  if (!client.ok()) return client.error();
  redfish::Client& c = **client;
  collect::Job job;
  job.base_url = c.BaseURL();
  job.http_client = req.http_client;
  job.user_agent = req.user_agent;
  job.user = req.user;
  job.password = req.password;
  job.accept_eula = req.accept_eula;
  job.store = req.store;
  job.progress = req.progress;
  job.sleep = req.sleep;
  job.device.address = HostOf(c.BaseURL());

  job.Report(collect::Stage::kProbe, -1, "读取 Redfish 服务根");
  std::optional<redfish::ServiceRoot> root;
  if (auto r = c.ServiceRoot(ctx); r.ok()) {
    root = *r;
  } else {
    // An HTTP status shows that something answered, so the run goes on without a root and identify
    // uses the default paths. Other errors, such as a failed connection, stop here. A 404 with
    // inspur requested hands over to its driver at once, before any login and with job.redfish not
    // yet set.
    const auto* h = base::As<redfish::HTTPError>(r.error());
    if (h && h->status_code == 404 && chosen && chosen->key == "inspur") return chosen->driver->Collect(ctx, job);
    if (!h) return base::Wrap(r.error(), "读取服务根：");
  }
  job.Report(collect::Stage::kProbe, -1, "登录 Redfish 读取型号和序列号");
  if (base::Error e = c.Login(ctx, req.user, req.password)) return base::Wrap(e, "登录：");
  // Declared after the login check, so a failed login causes no logout. Being declared before the
  // snapshot objects, it is destroyed after them.
  LogoutGuard logout{&c, ctx};
  job.redfish = &c;
  auto ms = identify(ctx, c, root);
  if (!ms.ok()) return ms.error();
  job.manager = ms->manager;
  job.system = ms->system;
  if (!chosen) {
    chosen = Detect(root ? &*root : nullptr, &ms->system, &ms->manager);
    if (!chosen) {
      chosen = BrandByKey(kStandardKey);
      job.Report(collect::Stage::kProbe, -1,
                 fmt::format("没有这个品牌（制造商 {}）的专用驱动，用标准 Redfish 收集", base::Quote(ms->system.manufacturer)));
    }
  }
  job.device.type = "server";
  // A known brand uses the table's spelling, whatever the server wrote; the standard driver keeps
  // the server's own name, so " Acme " is recorded as "Acme".
  job.device.vendor = chosen->key == kStandardKey ? standardVendor(root ? &*root : nullptr, ms->system) : chosen->vendor;
  job.device.model = base::TrimSpace(ms->system.model);
  job.device.serial = serialOf(&*chosen, ms->system);
  job.device.hostname = base::TrimSpace(ms->system.host_name);
  job.device.controller.firmware = base::TrimSpace(ms->manager.firmware_version);
  job.Report(collect::Stage::kProbe, -1,
             collect::IdentifiedText(job.device.vendor, job.device.model,
                                     {{"序列号", job.device.serial}, {"BMC 固件", job.device.controller.firmware}}) +
                 "，使用驱动 " + std::string(chosen->driver->Name()));
  // Kept so that the fallback below can start from the controller as identified here, whatever the
  // brand's driver did to the job.
  const collect::Controller controller = job.device.controller;
  // The evidence snapshot beside a brand's own package: read while the
  // brand's job runs (which mostly waits on the BMC), one request fewer in
  // flight than the standard walk so that both together stay within it, on
  // the same session. Its failure is a warning, never the collection's.
  auto [snap_ctx, stop_snapshot] = base::WithCancel(ctx);
  std::future<base::Result<standard::Snapshot>> snapshot;
  if (req.snapshot && chosen->key != kStandardKey) {
    standard::SnapshotOptions so;
    // One less than the standard limit but never below one: a limit of 4 gives 3, and a limit of 1
    // stays 1.
    so.in_flight = std::max(1, standard::kInFlight - 1);
    so.secrets = {req.password, c.Token()};
    // The async policy makes it start at once on its own thread; the default policy could put the
    // work off until get(). The client is captured by reference, so the task must finish before
    // the client is destroyed.
    snapshot = std::async(std::launch::async, [&c, so, sctx = snap_ctx] { return standard::Take(sctx, c, so); });
    // Holds a reference to the local future, so it may run only while this function does. get()
    // waits for the snapshot and leaves the future invalid, so this must not be called twice.
    job.extras = [&snapshot](std::vector<std::string>& warnings) {
      std::vector<collect::Attachment> out;
      auto snap = snapshot.get();
      if (!snap.ok()) {
        warnings.push_back("Redfish 健康快照没有保存：" + snap.error().Text());
        return out;
      }
      // A limit that cut it is worth saying; links a BMC serves no document
      // for are common and stay in its index only.
      snap->failed = 0;
      if (std::string note = standard::SnapshotNote(*snap); !note.empty()) warnings.push_back(note);
      out.push_back({std::string(standard::kSnapshotFile), std::move(snap->zip)});
      return out;
    };
  }
  // Whatever way this ends, the snapshot is over before the session is.
  struct SnapshotGuard {
    std::future<base::Result<standard::Snapshot>>& f;
    base::CancelFunc& stop;
    ~SnapshotGuard() {
      // The future is invalid if no snapshot was started or if extras already took its result.
      // Otherwise the driver ended without it, and cancelling first keeps the wait short.
      if (f.valid()) {
        stop();
        f.wait();
      }
    }
  } snapshot_guard{snapshot, stop_snapshot};
  auto result = chosen->driver->Collect(ctx, job);
  // Falls back only when the error says the method is absent. Other failures are returned as they
  // are, a cancelled run isn't restarted, and the standard driver is never retried with itself.
  if (!result.ok() && chosen->key != kStandardKey && collect::IsAbsent(result.error()) && !ctx.Done()) {
    // The brand's own method is not there at all: what standard Redfish
    // offers is still better than nothing.
    const base::Error absent = result.error();
    job.device.controller = controller;
    // The standard collection reads its own snapshot.
    job.extras = nullptr;
    // Ended before the standard collection starts, so the two don't load the BMC together. Waiting
    // leaves the future valid, so the guard's later stop and wait find the work already finished.
    if (snapshot.valid()) {
      stop_snapshot();
      snapshot.wait();
    }
    job.Report(collect::Stage::kProbe, -1, "没有" + job.device.vendor + "的专用收集方法（" + absent.Text() + "），改用标准 Redfish 收集");
    auto standard = BrandByKey(kStandardKey)->driver->Collect(ctx, job);
    // The brand's error is returned rather than the fallback's, as it tells why the chosen method
    // could not be used.
    if (!standard.ok()) return absent;
    std::string why = "没有" + job.device.vendor + "的专用收集方法，已改用标准 Redfish：" + absent.Text();
    if (std::string hint = redfish::HintOf(absent); !hint.empty()) why += "。" + hint;
    // Put first, so the change of method is read before the warnings of the standard collection
    // itself.
    standard->warnings.insert(standard->warnings.begin(), why);
    result = std::move(standard);
  }
  if (!result.ok()) return result.error();
  job.Report(collect::Stage::kDone, -1, "已保存到 " + result->path);
  return result;
}

// Reads identity only. For servers the brand comes from detection alone; req.brand is not
// consulted.
base::Result<Identity> Identify(const base::Context& ctx, const Request& req) {
  if (req.type == "network") {
    auto n = netdev::Identify(ctx, netRequest(req));
    if (!n.ok()) return n.error();
    Identity id;
    // Made on the spot from the reported vendor rather than looked up in Brands(), so it carries
    // no driver.
    id.brand = Brand{.key = base::ToLowerASCII(n->vendor), .vendor = n->vendor};
    id.manufacturer = n->vendor;
    id.model = n->model;
    id.serial = n->serial;
    id.hostname = n->hostname;
    id.firmware = n->Firmware();
    id.ssh_host_key = n->host_key;
    return id;
  }
  if (req.type == "storage") {
    auto n = synology::Identify(ctx, nasRequest(req));
    if (!n.ok()) return n.error();
    Identity id;
    id.brand = Brand{.key = "synology", .vendor = "Synology"};
    id.manufacturer = "Synology";
    id.model = n->model;
    id.serial = n->serial;
    id.hostname = n->hostname;
    id.firmware = n->dsm_version;
    id.ssh_host_key = n->host_key;
    return id;
  }
  auto client = redfish::Client::New(req.address, req.http_client, req.user_agent, req.sleep);
  if (!client.ok()) return client.error();
  redfish::Client& c = **client;
  std::optional<redfish::ServiceRoot> root;
  if (auto r = c.ServiceRoot(ctx); r.ok()) {
    // As in Collect, an HTTP error only leaves the root empty, and the default paths are tried
    // after login.
    root = *r;
  } else if (!base::As<redfish::HTTPError>(r.error())) {
    return base::Wrap(r.error(), "读取服务根：");
  }
  if (base::Error e = c.Login(ctx, req.user, req.password)) return base::Wrap(e, "登录：");
  LogoutGuard logout{&c, ctx};
  auto ms = identify(ctx, c, root);
  if (!ms.ok()) return ms.error();
  Identity id;
  id.manufacturer = base::TrimSpace(ms->system.manufacturer);
  id.model = base::TrimSpace(ms->system.model);
  id.serial = base::TrimSpace(ms->system.serial_number);
  id.hostname = base::TrimSpace(ms->system.host_name);
  id.firmware = base::TrimSpace(ms->manager.firmware_version);
  // With no match the brand stays unset instead of becoming the standard one, and the plain serial
  // number stands. A match may replace the serial, as it does for a Dell with a SKU.
  if (auto b = Detect(root ? &*root : nullptr, &ms->system, &ms->manager)) {
    id.brand = b;
    id.serial = serialOf(&*b, ms->system);
  }
  return id;
}

}  // namespace kestrov::drivers

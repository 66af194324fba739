/*
 * Takes the evidence snapshot of the BMC first, then tries to have the BMC produce its own
 * diagnostic data, and saves what it got as the job's result. Collect passes the snapshot to
 * ChooseDiagnostic, which picks one action from the log services already read; diagnostic()
 * triggers it, waits, downloads the outcome and saves it with the snapshot zip beside it. Without
 * a usable action, or when it fails, the snapshot is saved alone; a cancelled run saves neither.
 * The snapshot must come first because the choice rests on its log services and collection paths.
 */
#include "collect/standard/standard.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "collect/diagnostic.h"
#include "redfish/errors.h"
#include "redfish/resource.h"

namespace kestrov::standard {

namespace {

constexpr std::string_view kAction = "LogService.CollectDiagnosticData";

const collect::ActionTexts kTexts = {
    .trigger_failed = "触发诊断数据收集：",
    .generating = "BMC 正在生成诊断数据，可能需要几分钟",
    .wait_failed = "等待诊断数据收集：",
};

// True for paths strictly under the collection. The check for '/' keeps "/redfish/v1/Systems2/1"
// out of "/redfish/v1/Systems", and the size test before it makes that index valid. An empty
// collection, from a root without that link, matches nothing.
bool Below(const std::string& path, const std::string& collection) {
  return !collection.empty() && path.size() > collection.size() && path.starts_with(collection) &&
         path[collection.size()] == '/';
}

std::vector<std::string> Texts(const base::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The allowed values of an action's parameter: inline, else from the
// action's ActionInfo.
std::vector<std::string> Allowed(const redfish::Action& action, const std::string& param,
                                 const std::optional<base::Json>& info) {
  // An inline list wins even when it is empty; the ActionInfo document is looked at only when the
  // action has no list for this parameter.
  if (auto it = action.allowable.find(param); it != action.allowable.end()) return it->second;
  if (!info) return {};
  if (const base::Json* params = base::ArrayMember(*info, "Parameters")) {
    for (const auto& p : *params) {
      if (base::StringOr(p, "Name") != param) continue;
      if (const base::Json* v = base::Member(p, "AllowableValues")) return Texts(*v);
    }
  }
  return {};
}


class Driver final : public collect::Driver {
 public:
  explicit Driver(Limits limits) : limits_(limits) {}
  std::string Name() const override { return std::string(kDriverName); }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (!job.redfish) return base::Errorf("标准 Redfish 收集需要 Redfish 接口：{}", redfish::ErrNotSupported());
    if (job.device.controller.type.empty()) job.device.controller.type = "BMC";
    redfish::Client& c = *job.redfish;

    SnapshotOptions so;
    so.limits = limits_;
    so.secrets = {job.password, c.Token()};
    so.progress = [&job](int resources, int entries) {
      job.Report({collect::Stage::kDownload, -1, fmt::format("已读取 {} 个资源 / {} 条日志", resources, entries), true});
    };
    so.now = [&job] { return job.Now(); };
    job.Report(collect::Stage::kDownload, -1,
               fmt::format("读取 Redfish 证据快照（同时最多 {} 个请求）", so.in_flight));
    auto snap = Take(ctx, c, so);
    // A failed snapshot ends the whole collection, since without its log services there is nothing
    // to choose an action from.
    if (!snap.ok()) return base::Wrap(snap.error(), "读取证据快照：");
    job.Report(collect::Stage::kDownload, -1,
               fmt::format("证据快照：已读取 {} 个资源 / {} 条日志", snap->resources, snap->entries));

    std::vector<std::string> warnings;
    if (std::string note = SnapshotNote(*snap); !note.empty()) warnings.push_back(note);

    // A failed read gives nullopt and no error: ChooseDiagnostic then goes on as if the BMC listed
    // no types.
    auto read_info = [&](const std::string& path) -> std::optional<base::Json> {
      base::Json j;
      if (redfish::Reply r = c.Get(ctx, path, &j); r.error) return std::nullopt;
      return j;
    };
    if (auto diag = ChooseDiagnostic(*snap, read_info)) {
      auto saved = diagnostic(ctx, job, *diag, *snap);
      if (saved.ok()) {
        saved->warnings.insert(saved->warnings.end(), warnings.begin(), warnings.end());
        return saved;
      }
      // A cancelled run must not go on to the fallback below, which would save a result the user
      // has called off.
      if (ctx.Done()) return saved.error();
      // Put in front of the note on an incomplete snapshot, so that the reason for the missing
      // diagnostic data is the first warning shown.
      warnings.insert(warnings.begin(), "诊断数据没有收集到，只保存了证据快照：" + saved.error().Text());
      job.Report(collect::Stage::kDownload, -1, warnings.front());
    } else {
      job.Report(collect::Stage::kDownload, -1, "这台 BMC 没有标准的诊断数据收集动作（CollectDiagnosticData），只保存证据快照");
    }
    const std::string& zip = snap->zip;
    auto saved = job.Save({.type = std::string(kSnapshotLog), .method = std::string(kMethod)}, kSnapshotFile,
                          [&zip](base::Writer& w) { return w.Write(zip); });
    if (!saved.ok()) return saved.error();
    saved->warnings = warnings;
    return saved;
  }

 private:
  // Errors go back to Collect unhandled, which decides between giving up and saving the snapshot
  // alone. The zip is only borrowed here, so Collect still has it for that.
  base::Result<collect::Result> diagnostic(const base::Context& ctx, collect::Job& job, const Diagnostic& d,
                                           const Snapshot& snap) {
    base::OrderedJson body;
    body["DiagnosticDataType"] = d.type;
    if (!d.oem_type.empty()) body["OEMDiagnosticDataType"] = d.oem_type;
    job.Report(collect::Stage::kTrigger, -1,
               fmt::format("调用诊断数据收集（{}，{}{}）", kAction, d.type, d.oem_type.empty() ? "" : "/" + d.oem_type));
    redfish::PollOptions wait;
    wait.interval = std::chrono::seconds(10);
    wait.timeout = std::chrono::minutes(30);
    auto ran = collect::RunAction(ctx, job, d.target, body, kTexts, wait);
    if (!ran.ok()) return ran.error();
    auto uri = collect::AdditionalData(ctx, job, *ran, "BMC 报告诊断数据已生成，但没有给出日志条目地址");
    if (!uri.ok()) return uri.error();
    const std::string file = collect::DownloadName(*uri, kDiagnosticFile);
    job.Report(collect::Stage::kDownload, -1, "下载 " + file);
    auto write = [&](base::Writer& w) -> base::Error {
      auto got = redfish::Download(*job.redfish, ctx, *uri, w);
      if (!got.ok()) return base::Wrap(got.error(), "下载诊断数据：");
      return {};
    };
    return job.Save({.type = std::string(kDiagnosticLog), .method = std::string(kMethod)}, file, write,
                    {{std::string(kSnapshotFile), snap.zip}});
  }

  const Limits limits_;
};

}  // namespace

std::shared_ptr<collect::Driver> NewDriver(Limits limits) { return std::make_shared<Driver>(limits); }

std::optional<Diagnostic> ChooseDiagnostic(const Snapshot& s, const ActionInfoReader& read_info) {
  struct Offer {
    std::string service, target;
    std::vector<std::string> types, oem_types;
  };
  std::vector<Offer> offers;
  // Offers are gathered in order of preference, managers' before systems', whatever their order in
  // the snapshot. Log services under neither collection, such as a chassis's, drop out in Below.
  for (const bool managers : {true, false}) {
    for (const LogService& ls : s.log_services) {
      if (!Below(ls.path, managers ? s.managers : s.systems)) continue;
      const base::Json* raw_actions = base::ObjectMember(ls.doc, "Actions");
      if (!raw_actions) continue;
      auto action = redfish::FindAction(redfish::ParseActions(*raw_actions), kAction);
      if (!action) continue;
      std::optional<base::Json> info;
      const base::Json* raw = base::ObjectMember(*raw_actions, "#" + std::string(kAction));
      std::string info_path = raw ? base::StringOr(*raw, "@Redfish.ActionInfo") : "";
      // The ActionInfo document costs another request, so it is read only when the types are not
      // listed inline.
      bool listed = action->allowable.contains("DiagnosticDataType");
      if (!listed && !info_path.empty() && read_info) info = read_info(redfish::pathOf(info_path));
      Offer o{ls.path, action->target, {}, {}};
      o.types = Allowed(*action, "DiagnosticDataType", info);
      if (o.types.empty()) o.types = {"Manager"};
      o.oem_types = Allowed(*action, "OEMDiagnosticDataType", info);
      offers.push_back(std::move(o));
    }
  }
  // The type outranks the place: a system's service that allows "Manager" is chosen before a
  // manager's service that allows only "OS". Within one type the order of the offers decides.
  for (std::string_view type : {"Manager", "OEM", "OS"}) {
    for (const Offer& o : offers) {
      if (std::find(o.types.begin(), o.types.end(), type) == o.types.end()) continue;
      if (type == "OEM") {
        // An offer passed over here for want of an OEM type stays in the list and can still be
        // chosen for "OS" in the next round.
        if (o.oem_types.empty()) continue;
        return Diagnostic{o.service, o.target, "OEM", o.oem_types.front()};
      }
      return Diagnostic{o.service, o.target, std::string(type), ""};
    }
  }
  return std::nullopt;
}

// With nothing cut and two failed reads this gives "证据快照不完整：2 个资源没有读到（详见快照里的 snapshot.json）". The
// texts of the limits come before the count of failures.
std::string SnapshotNote(const Snapshot& s) {
  std::vector<std::string> parts = s.cut;
  if (s.failed > 0) parts.push_back(fmt::format("{} 个资源没有读到", s.failed));
  if (parts.empty()) return "";
  return "证据快照不完整：" + base::Join(parts, "，") + "（详见快照里的 " + std::string(kIndexName) + "）";
}

}  // namespace kestrov::standard

/*
 * Answers the interface's requests under /api by binding paths to the methods of one shared Api
 * object, which work on the device library, tasks, settings and result folders reached through
 * App. A typical handler decodes the body, pulls out typed members, returns the first error it
 * meets and only then makes its call. It hands back a JSON value, or an empty optional once it has
 * filled the Response itself, as the downloads and the device list do. Two flows need an earlier
 * request: previewImport yields the token for commitImport, and makeReport the id for getReport.
 * Both keep their results in memory for a limited time or number.
 */
#include "ui/api.h"


#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "inventory/addresses.h"
#include "inventory/tableio.h"
#include "xlsx/xlsx.h"
#include "platform/platform.h"
#include "findings/findings.h"
#include "mask/copy.h"
#include "report/report.h"
#include "results/results.h"
#include "ui/app.h"
#include "ui/route.h"

namespace kestrov::ui {

namespace {

using httplib::Request;
using httplib::Response;
using base::OrderedJson;

ApiResult okTrue() { return ok(OrderedJson{{"ok", true}}); }

// Puts the common "bad request format" prefix before an error from a parser and makes it a 400, so
// that a patch which cannot be read is reported like a member of the wrong type.
base::Error formatError(const base::Error& err) {
  return UserError(400, fmt::format("请求格式不对：{}", err.Text()));
}

// The request body as a JSON object (null counts as an empty one).
base::Result<base::Json> decodeObject(const Request& req) {
  auto body = decode(req);
  if (!body.ok()) return body.error();
  // A null body becomes an empty object, so the member readers below see absent members and
  // handlers without required members still work. A list, number or text is refused, since those
  // readers expect an object.
  if (body->is_null()) return base::Json::object();
  if (!body->is_object()) return UserError(400, "请求格式不对：请求内容不是 JSON 对象");
  return std::move(*body);
}

// A member that must be a list of text when present.
base::Result<std::vector<std::string>> stringList(const base::Json& obj, std::string_view key) {
  std::vector<std::string> out;
  // The pointer refers into obj and is null when the key is absent, so it must be tested before
  // any use and must not outlive obj.
  const base::Json* m = base::Member(obj, key);
  if (!m || m->is_null()) return out;
  if (!m->is_array()) return UserError(400, fmt::format("请求格式不对：{} 应是文本列表", key));
  for (const base::Json& item : *m) {
    if (!item.is_string()) return UserError(400, fmt::format("请求格式不对：{} 应是文本列表", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads a text member. Absent, null and "" all come back as an empty string, so callers cannot
// tell them apart; any other type is a 400 that names the key.
base::Result<std::string> stringMember(const base::Json& obj, std::string_view key) {
  const base::Json* m = base::Member(obj, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return UserError(400, fmt::format("请求格式不对：{} 应是文本", key));
  return m->get<std::string>();
}

// An absent or null member gives a default Patch rather than an error, which lets batchAdd work
// from addresses alone.
base::Result<inventory::Patch> patchMember(const base::Json& obj, std::string_view key) {
  const base::Json* m = base::Member(obj, key);
  if (!m || m->is_null()) return inventory::Patch{};
  auto patch = inventory::Patch::FromJson(*m);
  if (!patch.ok()) return formatError(patch.error());
  return std::move(*patch);
}

template <typename T>
OrderedJson jsonList(const std::vector<T>& items) {
  // Starting from array() makes an empty input come out as [] instead of null, so readers of the
  // reply can loop over it without a test.
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(item.ToJson());
  return list;
}

OrderedJson textList(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

bool exists(const std::string& path) {
  return base::PathExists(path);
}

// "%E8%AF%8A" for every byte that may not stand bare in a header parameter.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Bare characters are the visible ASCII ones outside this list of separators, so a space (32)
    // becomes %20 and "(" becomes %28. The loop variable is unsigned, because bytes of UTF-8 text
    // above 127 would be negative in a signed char and would not print as two hex digits.
    bool token = c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                          std::string_view::npos;
    // These three pass as ordinary characters but have a meaning in the filename*=utf-8''... form:
    // % starts an escape and ' parts the charset from the value. Left bare, they could be misread
    // as syntax.
    if (token && c != '%' && c != '*' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The outside pages the interface links to and the feedback mailbox (build
// settings).
OrderedJson links() {
  // Only the first repository name is linked, while allowedLink accepts each name in the list. The
  // addresses built from it match allowedLink's repository rule: "/releases" and "/issues" follow
  // the repository path after a slash.
  const std::string repo =
      fmt::format("https://{}/{}/{}", buildinfo::kCodeHost, buildinfo::kCodeOrg, buildinfo::kRepoNames[0]);
  OrderedJson j = OrderedJson::object();
  j["site_zh"] = std::string(buildinfo::kSiteZH);
  j["site_en"] = std::string(buildinfo::kSiteEN);
  j["repository"] = repo;
  j["releases"] = repo + "/releases";
  j["issues"] = repo + "/issues";
  j["feedback_email"] = std::string(buildinfo::kFeedbackMailbox);
  return j;
}

// "a, b,,c" → {"a", "b", "c"}.
std::vector<std::string> splitIDs(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(text, ',')) {
    part = base::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

// Import previews waiting for their commit, by one-time token.
class PendingImports {
 public:
  using Clock = std::chrono::system_clock;
  // A preview put in at 10:00 expires at 10:30. Both tests below use expires < now, so it can
  // still be taken at exactly 10:30 and is gone a moment later.
  static constexpr auto kLife = std::chrono::minutes(30);

  std::string Put(inventory::ImportPreview preview, Clock::time_point now) {
    std::string token = randomHex(16);
    std::lock_guard lock(mu_);
    // Expired previews are dropped here, when a new one arrives; there is no timer. An abandoned
    // preview therefore stays in memory until the next Put.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires < now; });
    pending_[token] = Entry{std::move(preview), now + kLife};
    return token;
  }
  // Takes the preview out whether or not it is still good.
  std::optional<inventory::ImportPreview> Take(const std::string& token, Clock::time_point now) {
    // Lookup and removal happen under one lock, so two commits with the same token cannot both get
    // the preview: the second finds nothing.
    std::lock_guard lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return std::nullopt;
    // The entry is moved out before the erase, which destroys the map node that it points to. The
    // expiry test comes after, so a stale token is used up as well.
    Entry entry = std::move(it->second);
    pending_.erase(it);
    if (entry.expires < now) return std::nullopt;
    return std::move(entry.preview);
  }

 private:
  struct Entry {
    inventory::ImportPreview preview;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Entry> pending_;  // guarded by mu_
};

// --- Handlers -----------------------------------------------------------------

// The last answer of the device list, by library revision.
struct DevicesCache {
  std::mutex mu;
  uint64_t revision = 0;                    // guarded by mu
  // Null until the first list has been written. The reader tests this before the revision, because
  // the starting revision of 0 could equal the library's own.
  std::shared_ptr<const std::string> body;  // guarded by mu
};

// Health reports made for the window, kept for a while to be opened and
// saved; and the findings of result folders, which never change once saved.
struct ReportCache {
  struct Made {
    // stem is the file name without extension; getReport adds ".html" or ".xlsx" to it. Once
    // stored, a Made is reached through a pointer to const, so handlers can read it without
    // holding the lock.
    std::string html, xlsx, stem;
  };
  std::mutex mu;
  std::deque<std::pair<std::string, std::shared_ptr<const Made>>> made;  // guarded by mu; newest last
  // result folder → manifest's modification time and the summary
  std::map<std::string, std::pair<int64_t, OrderedJson>> health;  // guarded by mu
};

// The state behind the routes. The caches carry a mutex, which cannot be copied or moved, so they
// are held by shared_ptr; this keeps Api movable, as RegisterAPI needs when it builds one from
// Api{app}. App is held by reference and must outlive the object.
struct Api {
  App& app;
  std::shared_ptr<PendingImports> imports = std::make_shared<PendingImports>();
  std::shared_ptr<DevicesCache> devices_cache = std::make_shared<DevicesCache>();
  std::shared_ptr<ReportCache> reports = std::make_shared<ReportCache>();

  // The clock for expiry times, report dates and file name stamps. app.now takes the place of the
  // system clock when it is set.
  std::chrono::system_clock::time_point now() const {
    return app.now ? app.now() : std::chrono::system_clock::now();
  }

  // Returns a copy, so later changes do not reach a handler that keeps it. Two calls may see
  // different settings; a handler that needs several values that agree should keep one copy, as
  // makeReport does.
  appdata::Settings settings() const { return app.settings->Get(); }

  ApiResult state(const Request&, Response&) {
    // Settings and revision come from one call, so the number sent belongs to the settings sent
    // with it. Two separate reads could straddle a change.
    auto [s, revision] = app.settings->Snapshot();
    OrderedJson out = OrderedJson::object();
    out["info"] = buildinfo::Get().ToJson();
    out["os_version"] = platform::WindowsVersion();
    out["settings"] = s.ToJson();
    out["settings_revision"] = revision;
    out["data_dir"] = app.data_dir;
    out["devices_file"] = app.devices->Path();
    out["secret_method"] = app.secret_method;
    // Without warnings the member is null, not an empty list, so readers of the reply must accept
    // both shapes.
    out["warnings"] = app.warnings.empty() ? OrderedJson(nullptr) : textList(app.warnings);
    out["supported"] = tasks::SupportedText();
    out["supported_net"] = tasks::NetworkSupportedText();
    out["links"] = links();
    return ok(std::move(out));
  }

  // Written straight as text (a library of thousands of devices would
  // otherwise be built as a tree first), once per change of the library:
  // the window reads the list far more often than it changes.
  ApiResult listDevices(const Request&, Response& res) {
    // The revision is read before the list on purpose. If the library changes in between, a newer
    // list is stored under the older number and the next request rebuilds it. Read afterwards, the
    // number could mark an old list as current and keep it in use.
    const uint64_t revision = app.devices->Revision();
    {
      // The lock covers only the test and the copy into the response. It is let go before the list
      // is built, so requests that arrive together after a change may each build it, but none
      // waits for another's build.
      std::lock_guard lock(devices_cache->mu);
      if (devices_cache->body && devices_cache->revision == revision) {
        res.status = 200;
        res.set_content(*devices_cache->body, "application/json; charset=utf-8");
        return std::optional<OrderedJson>();
      }
    }
    std::vector<inventory::Device> list = app.devices->List();
    std::string body;
    // A guess of 512 bytes a device, so 1000 devices reserve 512,000 bytes at once. It only saves
    // regrowing the string; longer entries still fit.
    body.reserve(list.size() * 512);
    base::JsonWriter w(body);
    w.BeginObject();
    w.Key("devices");
    w.BeginArray();
    for (const inventory::Device& d : list) d.WriteJson(w);
    w.EndArray();
    w.Key("credentials");
    // Credentials and customers are marshalled as separate small trees, and their finished text is
    // spliced in after the key. Raw output must therefore be one complete JSON value.
    w.Raw(base::Marshal(jsonList(app.devices->Credentials())));
    w.Key("customers");
    w.Raw(base::Marshal(textList(app.devices->Customers())));
    w.EndObject();
    body += '\n';
    res.status = 200;
    // The response takes its own copy here, before body is moved into the cache below. In the
    // other order it would be given a moved-from string.
    res.set_content(body, "application/json; charset=utf-8");
    {
      std::lock_guard lock(devices_cache->mu);
      devices_cache->revision = revision;
      devices_cache->body = std::make_shared<const std::string>(std::move(body));
    }
    return std::optional<OrderedJson>();
  }

  ApiResult addDevice(const Request& req, Response&) {
    auto body = decode(req);
    if (!body.ok()) return body.error();
    // The body goes to the patch parser as it came, without decodeObject, so a null body is judged
    // by FromJson and is not turned into an empty object first.
    auto patch = inventory::Patch::FromJson(*body);
    if (!patch.ok()) return formatError(patch.error());
    auto added = app.devices->Add(*patch);
    if (!added.ok()) return added.error();
    return ok(added->ToJson());
  }

  ApiResult updateDevices(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto ids = stringList(*body, "ids");
    if (!ids.ok()) return ids.error();
    auto patch = patchMember(*body, "patch");
    if (!patch.ok()) return patch.error();
    // The empty selection is tested after the patch has been read, so a malformed patch is
    // reported first when both are wrong.
    if (ids->empty()) return UserError(400, "没有选择设备");
    auto updated = app.devices->Update(*ids, *patch);
    if (!updated.ok()) return updated.error();
    return ok(OrderedJson{{"devices", jsonList(*updated)}});
  }

  ApiResult deleteDevices(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto ids = stringList(*body, "ids");
    if (!ids.ok()) return ids.error();
    // An empty list is not refused here, unlike in updateDevices; it goes on to the library, and
    // the reply gives the count that comes back.
    auto deleted = app.devices->Delete(*ids);
    if (!deleted.ok()) return deleted.error();
    return ok(OrderedJson{{"deleted", *deleted}});
  }

  // Adds one device for each address that ExpandAddresses makes out of the text, all sharing the
  // settings of one patch. The text is expanded in full before the library is touched, so an
  // address error adds nothing.
  ApiResult batchAdd(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto addresses = stringMember(*body, "addresses");
    if (!addresses.ok()) return addresses.error();
    auto patch = patchMember(*body, "patch");
    if (!patch.ok()) return patch.error();
    auto expanded = inventory::ExpandAddresses(*addresses);
    if (!expanded.ok()) return UserError(400, expanded.error().Text());
    std::vector<inventory::Patch> patches;
    patches.reserve(expanded->size());
    for (const std::string& address : *expanded) {
      // Each address gets its own copy of the shared patch. Setting mgmt_ip on the copy overrides
      // an address given in the patch itself.
      inventory::Patch p = *patch;
      p.mgmt_ip = address;
      patches.push_back(std::move(p));
    }
    auto added = app.devices->AddMany(patches, true);
    if (!added.ok()) return added.error();
    OrderedJson ids = OrderedJson::array();
    for (const inventory::Device& d : *added) ids.push_back(d.id);
    OrderedJson out = OrderedJson::object();
    out["added"] = added->size();
    // With 10 expanded addresses and 7 devices added, skipped is 3. Both sizes are unsigned, so
    // this relies on AddMany never returning more devices than it was given patches.
    out["skipped"] = expanded->size() - added->size();
    out["ids"] = std::move(ids);
    return ok(std::move(out));
  }

  ApiResult listTasks(const Request&, Response&) {
    return ok(OrderedJson{{"tasks", jsonList(app.tasks->Tasks())}});
  }

  ApiResult startTasks(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto ids = stringList(*body, "device_ids");
    if (!ids.ok()) return ids.error();
    if (ids->empty()) return UserError(400, "没有选择设备");
    // One copy of the path serves both the folder creation and the message. Creating the folder
    // before StartCollect turns an unusable location into a single clear answer instead of a batch
    // of started tasks.
    std::string out_dir = settings().output_dir;
    if (base::Error err = base::MkdirAll(out_dir, 0755)) {
      return UserError(400, fmt::format("无法创建保存位置 {}：{}。请在设置里换一个位置", out_dir, err.Text()));
    }
    tasks::Manager::Started started = app.tasks->StartCollect(*ids);
    OrderedJson out = OrderedJson::object();
    out["batch_id"] = started.batch_id;
    out["started"] = jsonList(started.tasks);
    // Devices that were not started come back beside the tasks that were, so a partly started
    // batch is still a success and callers must look at both lists.
    out["skipped"] = jsonList(started.skips);
    return ok(std::move(out));
  }

  ApiResult cancelAll(const Request&, Response&) {
    app.tasks->CancelAll();
    return okTrue();
  }

  ApiResult clearTasks(const Request&, Response&) {
    app.tasks->ClearFinished();
    return okTrue();
  }

  ApiResult cancelTask(const Request& req, Response&) {
    // matches[1] is the first group of the route's pattern, here the task id. Changing the groups
    // in RegisterAPI changes what this index means.
    if (base::Error err = app.tasks->Cancel(req.matches[1])) return err;
    return okTrue();
  }

  ApiResult taskRecord(const Request& req, Response& res) {
    auto recorded = app.tasks->Record(req.matches[1]);
    // Any failure to get the record is answered with 404, whatever the reason; the text carries
    // the detail.
    if (!recorded.ok()) return UserError(404, recorded.error().Text());
    std::string suffix =
        recordFileSuffix(static_cast<int>(recorded->record.kind), recorded->task.created_at);
    std::string body = recorded->record.json;
    // Adds a final newline only when the record lacks one, so the saved file ends as a text file
    // should without gaining a blank line.
    if (!body.ends_with('\n')) body += '\n';
    res.status = 200;
    // The first name is the one shown to users and the second a plain ASCII fallback for clients
    // that cannot read the encoded form. Both share the suffix, so the time and record kind
    // survive either way.
    res.set_header("Content-Disposition",
                   attachmentDisposition("诊断记录-" + suffix, "diagnostic-record-" + suffix));
    res.set_content(std::move(body), "application/json");
    return std::optional<OrderedJson>();
  }

  ApiResult listResults(const Request&, Response&) {
    std::string out_dir = settings().output_dir;
    auto entries = results::Scan(out_dir);
    if (!entries.ok()) return entries.error();
    OrderedJson out = OrderedJson::object();
    out["output_dir"] = out_dir;
    out["entries"] = jsonList(*entries);
    return ok(std::move(out));
  }

  // --- Health report ---

  // The report of the chosen result folders, made now and kept to be
  // opened (HTML) or saved (Excel) by its id.
  ApiResult makeReport(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto dirs = stringList(*body, "dirs");
    if (!dirs.ok()) return dirs.error();
    auto lang = stringMember(*body, "lang");
    if (!lang.ok()) return lang.error();
    if (dirs->empty()) return UserError(400, "没有选择结果");
    // One copy of the settings supplies the output folder, engineer and language, so a change made
    // during a long build cannot mix old and new values in the report.
    const appdata::Settings s = settings();
    auto built = report::Build({.root = s.output_dir, .dirs = *dirs}, {});
    if (!built.ok()) return UserError(400, built.error().Text());
    // "en" asks for English, and an empty lang follows the setting. Any other value gives Chinese,
    // even when the setting is English: "zh" and "fr" end up the same.
    report::Meta meta{s.engineer, std::string(buildinfo::kVersion), now(),
                      (*lang == "en" || (lang->empty() && s.language == "en")) ? report::Lang::kEn : report::Lang::kZh};
    auto made = std::make_shared<ReportCache::Made>();
    made->html = report::Html(*built, meta);
    // The workbook is written to memory as part of making the report. If that fails, nothing is
    // stored, so an id that has been handed out serves both formats.
    base::StringWriter book;
    if (base::Error e = report::Xlsx(book, *built, meta)) return e;
    made->xlsx = book.take();
    made->stem = report::FileStem(*built, meta.generated);
    const std::string id = randomHex(16);
    {
      // Building and rendering are finished by now; the lock is held only to store the pointer and
      // trim the queue.
      std::lock_guard lock(reports->mu);
      // New reports go to the back, so trimming from the front drops the oldest. A ninth report
      // pushes out the first, whose id then gets 404.
      reports->made.emplace_back(id, made);
      while (reports->made.size() > 8) reports->made.pop_front();
    }
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = made->stem;
    out["devices"] = built->devices.size();
    OrderedJson verdicts = OrderedJson::object();
    for (const auto& d : built->devices) {
      std::string v(findings::VerdictText(d.verdict));
      // C++17 evaluates the right side of an assignment first, so contains looks before
      // verdicts[v] creates the key. Three devices with the same verdict count 1, 2, 3.
      verdicts[v] = verdicts.contains(v) ? verdicts[v].get<int>() + 1 : 1;
    }
    out["verdicts"] = std::move(verdicts);
    OrderedJson damaged = OrderedJson::array();
    // Folders that could not be used are listed with their reasons instead of failing the request,
    // so a report may cover fewer devices than were chosen.
    for (const auto& d : built->damaged) damaged.push_back({{"dir", d.dir}, {"why", d.why}});
    out["damaged"] = std::move(damaged);
    return ok(std::move(out));
  }

  ApiResult getReport(const Request& req, Response& res) {
    // The route's pattern lets only "html" or "xlsx" through as the second group, which is why the
    // last branch can treat everything else as Excel.
    const std::string id = req.matches[1], ext = req.matches[2];
    std::shared_ptr<const ReportCache::Made> made;
    {
      // The shared pointer is copied under the lock. The report then stays alive while it is being
      // sent, even if a new one pushes it out of the queue meanwhile.
      std::lock_guard lock(reports->mu);
      for (const auto& [k, v] : reports->made)
        if (k == id) made = v;
    }
    if (!made) return UserError(404, "报告已过期，请重新生成");
    res.status = 200;
    if (ext == "html") {
      // Device texts are escaped; nothing on the page may run or load
      // anyway. Its styles are inline (it is one file): this policy
      // replaces the window's.
      res.headers.erase("Content-Security-Policy");
      // httplib keeps headers in a multimap and set_header adds to it, hence the erase before
      // this. With two policies present a browser enforces both, and the window's could still
      // block the inline styles.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
      // The page opens in the browser unless the download parameter is present; its value does not
      // matter.
      if (req.has_param("download"))
        res.set_header("Content-Disposition", attachmentDisposition(made->stem + ".html", "health-report.html"));
      res.set_content(made->html, "text/html; charset=utf-8");
    } else {
      res.set_header("Content-Disposition", attachmentDisposition(made->stem + ".xlsx", "health-report.xlsx"));
      res.set_content(made->xlsx, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    }
    return std::optional<OrderedJson>();
  }

  // Each device's health: the verdict of its newest result and the counts
  // of its findings.
  ApiResult health(const Request&, Response&) {
    const std::string out_dir = settings().output_dir;
    OrderedJson devices = OrderedJson::object();
    for (const auto& d : app.devices->List()) {
      // Devices without a successful last collection or without a recorded folder are left out of
      // the reply, so a missing id means "no health known" rather than an error.
      if (!d.last_collect || !d.last_collect->ok || d.last_collect->dir.empty()) continue;
      std::string dir = d.last_collect->dir;
      // A relative folder is resolved against the current output folder, so it follows a change of
      // that setting; an absolute one is used as it is. The joined path is also the cache key.
      if (!appdata::IsAbsolutePath(dir)) dir = base::JoinPath(out_dir, dir);
      auto st = base::StatPath(base::JoinPath(dir, "manifest.json"));
      // A folder that was moved or deleted has no manifest to stat, and its device is passed over
      // while the others are still reported.
      if (!st.ok()) continue;
      OrderedJson summary;
      {
        std::lock_guard lock(reports->mu);
        auto it = reports->health.find(dir);
        // The summary is reused only when the manifest's time is exactly the stored one. Otherwise
        // it stays null, which is the sign below to analyse the folder.
        if (it != reports->health.end() && it->second.first == st->mtime_ns) summary = it->second.second;
      }
      if (summary.is_null()) {
        // The analysis runs without the lock, so a slow folder does not hold up requests for
        // reports. Two requests may do the same work at once; the later one simply stores its
        // result again.
        auto h = findings::Analyze(dir);
        if (!h.ok()) continue;
        int counts[4] = {0, 0, 0, 0};
        // Severity is the index, so its enum values must stay within 0 to 3. Findings of severity
        // 3, 3 and 1 give two faults, no warnings and one notice; those of severity 0 are counted
        // but not reported.
        for (const auto& f : h->findings) ++counts[static_cast<int>(f.severity)];
        summary = {{"verdict", findings::VerdictText(h->verdict)},
                   {"faults", counts[3]},
                   {"warnings", counts[2]},
                   {"notices", counts[1]},
                   {"dir", dir}};
        std::lock_guard lock(reports->mu);
        // The time stored was read before the analysis. If the manifest changes in between, the
        // next request sees a different time and analyses the folder again.
        reports->health[dir] = {st->mtime_ns, summary};
      }
      devices[d.id] = std::move(summary);
    }
    return ok(OrderedJson{{"devices", std::move(devices)}});
  }

  // The masking options of the settings, with the library's host names and
  // accounts of the customers of dirs (relative result folders).
  mask::CopyOptions maskOptions(const std::vector<std::string>& dirs) {
    mask::CopyOptions o;
    // Kinds are replaced only when the setting is filled in and can be parsed. Otherwise the
    // defaults of CopyOptions stay in force, without an error to the caller.
    if (auto k = mask::ParseKinds(settings().mask_kinds); !settings().mask_kinds.empty() && k.ok()) o.kinds = *k;
    std::set<std::string> customers;
    // The customer is the first part of the relative folder: "acme/sw1" gives "acme". Without a
    // slash find returns npos and the whole text is taken.
    for (const std::string& dir : dirs) customers.insert(dir.substr(0, dir.find('/')));
    for (const auto& d : app.devices->List()) {
      // The name is compared both as stored and as safePart turns it into a folder name, since a
      // customer name with characters changed for the file system would otherwise not match its
      // own folder.
      if (!customers.contains(results::safePart(d.customer)) && !customers.contains(d.customer)) continue;
      if (!d.hostname.empty()) o.hosts.push_back(d.hostname);
      // Both account fields are taken when filled in; an empty one must not reach the list, as it
      // names no text to mask.
      for (const std::string* u : {&d.user, &d.os_user})
        if (!u->empty()) o.users.push_back(*u);
    }
    return o;
  }

  ApiResult buildPackage(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto dirs = stringList(*body, "dirs");
    if (!dirs.ok()) return dirs.error();
    const bool masked = base::BoolMember(*body, "mask").value_or(false);
    const std::string out_dir = settings().output_dir;
    std::string root = out_dir;
    std::vector<std::string> selected = *dirs;
    // Masked: copies in a private folder of the output folder are packed;
    // the originals stay as they are.
    std::string work;
    // Removes the working folder on every way out, error returns included. dir stays empty for an
    // unmasked package, and then nothing is deleted. A failure to remove is ignored, because the
    // answer has been decided by then.
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        if (!dir.empty()) (void)base::RemoveAll(dir);
      }
    } cleanup;
    mask::ResultsCopy copies;
    if (masked) {
      if (std::string bad = outsideOutput(out_dir, selected); !bad.empty()) return UserError(400, bad);
      // Part of a fresh UUID in the name keeps packages made at the same time from sharing a
      // working folder, where the cleanup of one would delete the copies of the other.
      work = base::JoinPath(out_dir, ".masking-" + base::NewUUID().substr(0, 8));
      // Set before the masking starts, so copies left by a run that fails halfway are removed too.
      cleanup.dir = work;
      auto c = mask::MaskResults(out_dir, selected, work, app.data_dir, maskOptions(selected));
      if (!c.ok()) return UserError(400, c.error().Text());
      copies = std::move(*c);
      // From here on the package is built from the masked copies: root and selected have to change
      // together, because the relative folders in copies.rel belong to the working folder.
      root = work;
      selected = copies.rel;
    }
    auto built = results::BuildPackage(root, selected, std::string(buildinfo::kProduct),
                                       std::string(buildinfo::kVersion), std::chrono::system_clock::now());
    if (!built.ok()) return UserError(400, built.error().Text());
    std::string path = built->path;
    if (masked) {
      const std::string folder = base::JoinPath(out_dir, std::string(results::kPackageFolder));
      if (base::Error e = base::MkdirAll(folder, 0755)) return UserError(400, e.Text());
      // The package was built inside the working folder, which is deleted on return, so it has to
      // be moved out first. Both places lie under the output folder, which normally keeps the
      // rename on one volume; a rename across volumes would fail.
      path = base::JoinPath(folder, base::BaseName(built->path));
      std::error_code ec;
      std::filesystem::rename(base::FsPath(built->path), base::FsPath(path), ec);
      if (ec) return UserError(400, fmt::format("无法保存离线上传包：{}", ec.message()));
    }
    OrderedJson out = OrderedJson::object();
    // For a masked package this is the place after the move; built->path no longer exists by then.
    out["path"] = path;
    out["size"] = built->size;
    out["devices"] = built->devices;
    if (masked) out["masked"] = maskSummary(copies);
    return ok(std::move(out));
  }

  // The refusal of the first folder that is not inside the output folder,
  // by name or once links are followed; empty when all are.
  static std::string outsideOutput(const std::string& out_dir, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
      const std::string full = base::JoinPath(out_dir, d);
      // Both tests are needed: the first looks at the path as written, the second at where it
      // leads once links are resolved.
      if (!results::Within(out_dir, full) || !results::ResolvesWithin(out_dir, full))
        return fmt::format("{} 不在保存位置里", base::Quote(d));
    }
    return "";
  }

  static OrderedJson maskSummary(const mask::ResultsCopy& copies) {
    OrderedJson counts = OrderedJson::object();
    OrderedJson unmasked = OrderedJson::array();
    for (const auto& c : copies.copies) {
      // Totals run over the copies: 3 and 4 replacements of one kind in two copies give 7. With at
      // least one copy every kind appears, even at 0; with none, counts is an empty object.
      for (int k = 0; k < mask::kKindCount; ++k) {
        const std::string name(mask::KindName(static_cast<mask::Kind>(k)));
        counts[name] = counts.value(name, 0) + static_cast<int64_t>(c.counts[static_cast<size_t>(k)]);
      }
      // Files that were not masked are listed with the reason, so the reader can tell a complete
      // copy from a partial one.
      for (const auto& [file, why] : c.unmasked) unmasked.push_back({{"file", file}, {"why", why}});
    }
    return OrderedJson{{"counts", std::move(counts)}, {"unmasked", std::move(unmasked)}};
  }

  // Masked copies of the chosen results, into "脱敏副本" in the output
  // folder; the originals stay as they are.
  ApiResult maskResults(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto dirs = stringList(*body, "dirs");
    if (!dirs.ok()) return dirs.error();
    if (dirs->empty()) return UserError(400, "请先选择要脱敏的结果");
    const std::string out_dir = settings().output_dir;
    // Checked before anything is written, and for the whole selection: one folder outside the
    // output folder refuses the request, naming that folder.
    if (std::string bad = outsideOutput(out_dir, *dirs); !bad.empty()) return UserError(400, bad);
    const std::string to = base::JoinPath(out_dir, "脱敏副本");
    auto c = mask::MaskResults(out_dir, *dirs, to, app.data_dir, maskOptions(*dirs));
    if (!c.ok()) return UserError(400, c.error().Text());
    OrderedJson out = maskSummary(*c);
    OrderedJson paths = OrderedJson::array();
    for (const auto& copy : c->copies) paths.push_back(copy.path);
    out["paths"] = std::move(paths);
    out["folder"] = to;
    return ok(std::move(out));
  }

  ApiResult open(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    // The three members are read before any error is returned, and a wrong type is refused even
    // for a target that does not use that member. Absent ones are empty.
    auto target = stringMember(*body, "target");
    auto path = stringMember(*body, "path");
    auto url = stringMember(*body, "url");
    if (!target.ok()) return target.error();
    if (!path.ok()) return path.error();
    if (!url.ok()) return url.error();

    // Shared by the folder targets. The existence test comes first so that a moved folder gets its
    // own message instead of the platform's error.
    auto openFolder = [](const std::string& p) -> ApiResult {
      if (!exists(p)) return UserError(400, fmt::format("找不到 {}，可能已被移动或删除", p));
      if (base::Error err = platform::OpenFolder(p)) return UserError(400, err.Text());
      return okTrue();
    };
    if (*target == "data") return openFolder(app.data_dir);
    if (*target == "output") {
      std::string out_dir = settings().output_dir;
      // The output folder is created when needed, so it can be opened before the first result has
      // been saved there.
      if (base::Error err = base::MkdirAll(out_dir, 0755)) {
        return UserError(400, fmt::format("无法创建保存位置：{}", err.Text()));
      }
      return openFolder(out_dir);
    }
    if (*target == "path") {
      std::string out_dir = settings().output_dir;
      // The checks and the opening below use this one cleaned path, so what was tested is also
      // what gets opened. A relative path is refused and not resolved.
      std::string clean = appdata::CleanPath(*path);
      // Inside the output folder by name, and still inside once links are
      // followed: a link in a result folder must not lead elsewhere.
      if (!appdata::IsAbsolutePath(clean) || !results::Within(out_dir, clean) ||
          !results::ResolvesWithin(out_dir, clean)) {
        return UserError(400, "只能打开保存位置里的文件夹");
      }
      return openFolder(clean);
    }
    if (*target == "link") {
      if (!allowedLink(*url)) return UserError(400, "只能打开 Kestrovan 网站和本项目的 GitHub 页面");
      if (base::Error err = platform::OpenExternal(*url)) return UserError(400, err.Text());
      return okTrue();
    }
    if (*target == "mailto") {
      if (!allowedMailto(*url)) {
        return UserError(400, fmt::format("只能打开发给 {} 的邮件链接", buildinfo::kFeedbackMailbox));
      }
      if (base::Error err = platform::OpenExternal(*url)) return UserError(400, err.Text());
      return okTrue();
    }
    return UserError(400, "未知的打开目标");
  }

  ApiResult getSettings(const Request&, Response&) {
    auto [s, revision] = app.settings->Snapshot();
    appdata::Settings defaults = appdata::Defaults();
    // The default output folder is filled in separately from the other defaults, so the "defaults"
    // member holds a complete set.
    defaults.output_dir = appdata::DefaultOutputDir();
    OrderedJson out = OrderedJson::object();
    out["settings"] = s.ToJson();
    out["settings_revision"] = revision;
    out["defaults"] = defaults.ToJson();
    return ok(std::move(out));
  }

  // --- Import, export and template ---

  ApiResult previewImport(const Request& req, Response&) {
    std::string data;
    if (req.get_header_value("Content-Type").starts_with("multipart/")) {
      if (!req.has_file("file")) return UserError(400, "没有收到文件：表单里没有 file 字段");
      data = req.get_file_value("file").content;
      // Cuts an oversized upload to one byte past the limit, not to the limit itself. It then
      // still measures as too large, where an exact cut would pass for a complete table.
      if (data.size() > inventory::kMaxTableBytes + 1) data.resize(inventory::kMaxTableBytes + 1);
    } else {
      auto body = decodeObject(req);
      if (!body.ok()) return body.error();
      // The other form of input is pasted text in a JSON body. It goes through the same ReadTable
      // as a file, so both get the same treatment from there on.
      auto text = stringMember(*body, "text");
      if (!text.ok()) return text.error();
      data = std::move(*text);
    }
    auto grid = inventory::ReadTable(data);
    if (!grid.ok()) return UserError(400, grid.error().Text());
    auto preview = app.devices->PreviewImport(*grid);
    if (!preview.ok()) return UserError(400, preview.error().Text());
    // The JSON and the ready count are taken before the preview is moved into the store;
    // afterwards preview no longer holds usable rows.
    OrderedJson shown = preview->ToJson();
    const int ready = preview->Ready();
    std::string token = imports->Put(std::move(*preview), now());
    OrderedJson out = OrderedJson::object();
    out["token"] = token;
    out["preview"] = std::move(shown);
    out["ready"] = ready;
    return ok(std::move(out));
  }

  ApiResult commitImport(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto token = stringMember(*body, "token");
    auto customer = stringMember(*body, "default_customer");
    auto credential = stringMember(*body, "credential_id");
    if (!token.ok()) return token.error();
    if (!customer.ok()) return customer.error();
    if (!credential.ok()) return credential.error();
    // Taking uses the token up, so a commit that fails below cannot be repeated with it; the user
    // has to make a new preview. The member types are checked first so that a malformed request
    // does not cost the token.
    std::optional<inventory::ImportPreview> preview = imports->Take(*token, now());
    if (!preview) return UserError(400, "导入预览已过期，请重新选择文件");
    auto added = app.devices->CommitImport(*preview, *customer, *credential);
    if (!added.ok()) return UserError(400, added.error().Text());
    OrderedJson ids = OrderedJson::array();
    for (const inventory::Device& d : *added) ids.push_back(d.id);
    OrderedJson out = OrderedJson::object();
    out["added"] = added->size();
    out["ids"] = std::move(ids);
    return ok(std::move(out));
  }

  // Sends rows as a download with a dated name. "csv" chooses CSV; any other format, an empty one
  // included, gives Excel. The table is built in memory first, so a write error can still be
  // answered as a plain 400.
  ApiResult writeTable(Response& res, const std::string& format, std::string_view title, std::string_view base_name,
                       const inventory::Grid& rows, const std::vector<double>& widths) {
    const std::string stamp = base::LocalYYYYMMDD_HHMM(now());
    base::StringWriter out;
    std::string ext, type;
    if (format == "csv") {
      if (base::Error err = inventory::WriteCSV(out, rows)) return UserError(400, err.Text());
      ext = ".csv";
      type = "text/csv; charset=utf-8";
    } else {
      if (base::Error err = xlsx::Write(out, title, rows, widths)) return UserError(400, err.Text());
      ext = ".xlsx";
      type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    }
    res.status = 200;
    // With the title "设备列表" and CSV the two names are "设备列表-<stamp>.csv" and
    // "devices-<stamp>.csv". The stamp is taken once, so they cannot differ in time.
    res.set_header("Content-Disposition", attachmentDisposition(fmt::format("{}-{}{}", title, stamp, ext),
                                                                 fmt::format("{}-{}{}", base_name, stamp, ext)));
    res.set_content(out.str(), type);
    return std::optional<OrderedJson>();
  }

  ApiResult exportDevices(const Request& req, Response& res) {
    // The ids come as one comma-separated query parameter. httplib gives "" for an absent
    // parameter, so a missing list and an empty one both reach ExportRows as an empty vector.
    std::vector<std::string> ids = splitIDs(req.get_param_value("ids"));
    if (!req.has_param("ids")) ids.clear();
    return writeTable(res, req.get_param_value("format"), "设备列表", "devices", app.devices->ExportRows(ids),
                      inventory::ColumnWidths(true));
  }

  ApiResult importTemplate(const Request& req, Response& res) {
    return writeTable(res, req.get_param_value("format"), "设备导入模板", "device-import-template",
                      inventory::TemplateRows(), inventory::ColumnWidths(false));
  }

  // --- Checks and identification ---

  ApiResult check(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto ids = stringList(*body, "ids");
    if (!ids.ok()) return ids.error();
    return ok(OrderedJson{{"started", app.tasks->Check(*ids)}});
  }

  ApiResult identify(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto ids = stringList(*body, "ids");
    if (!ids.ok()) return ids.error();
    tasks::Manager::Identifying started = app.tasks->Identify(*ids);
    OrderedJson out = OrderedJson::object();
    // started and skipped are reported together, so a request in which some devices were passed
    // over still succeeds.
    out["started"] = started.started;
    out["skipped"] = jsonList(started.skips);
    return ok(std::move(out));
  }

  // --- Credential templates ---

  static base::Result<inventory::CredentialPatch> credentialPatch(const base::Json& body) {
    inventory::CredentialPatch p;
    // Pairs each JSON key with the field it fills; a new text field needs just one more pair. The
    // list must deduce a single pair type, so the fields have to share one type.
    for (auto [key, field] : {std::pair{"name", &p.name}, std::pair{"user", &p.user},
                              std::pair{"password", &p.password}, std::pair{"notes", &p.notes}}) {
      const base::Json* m = base::Member(body, key);
      // An absent or null member leaves its field as the new patch has it, while "" is assigned
      // like any other text.
      if (!m || m->is_null()) continue;
      if (!m->is_string()) return UserError(400, fmt::format("请求格式不对：{} 应是文本", key));
      *field = m->get<std::string>();
    }
    return p;
  }

  ApiResult addCredential(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto patch = credentialPatch(*body);
    if (!patch.ok()) return patch.error();
    auto added = app.devices->AddCredential(*patch);
    if (!added.ok()) return added.error();
    return ok(added->ToJson());
  }

  ApiResult updateCredential(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    auto patch = credentialPatch(*body);
    if (!patch.ok()) return patch.error();
    auto updated = app.devices->UpdateCredential(req.matches[1], *patch);
    if (!updated.ok()) return updated.error();
    return ok(updated->ToJson());
  }

  ApiResult deleteCredential(const Request& req, Response&) {
    inventory::Store::Deleted deleted = app.devices->DeleteCredential(req.matches[1]);
    if (deleted.error) return deleted.error;
    // unlinked passes on the unbound value that the library returned with the deletion.
    return ok(OrderedJson{{"unlinked", deleted.unbound}});
  }

  // --- Update check and feedback ---

  ApiResult checkUpdate(const Request& req, Response&) {
    std::string language;
    // The body is optional here: one that is too long, cannot be parsed or is not an object is
    // ignored, and the language falls back to the settings. That is why decodeObject, which would
    // answer with an error, is not used.
    if (req.body.size() <= 1024) {
      if (auto body = base::ParseJson(req.body); body.ok() && body->is_object()) {
        language = std::string(base::TrimSpace(base::StringMember(*body, "language").value_or("")));
      }
    }
    if (language.empty()) language = settings().language;
    update::Checker checker = app.update ? *app.update : update::Checker{};
    auto result = checker.CheckLang(base::Context(), buildinfo::kVersion, language);
    // 502 rather than 400, because the failure lies in the outside lookup and not in the request.
    if (!result.ok()) return UserError(502, result.error().Text());
    return ok(result->ToJson());
  }

  ApiResult sendFeedback(const Request& req, Response&) {
    auto body = decodeObject(req);
    if (!body.ok()) return body.error();
    std::string fields[5];
    // The order of the keys is the order of the arguments to Send below, since the values travel
    // by index. Change both together, along with the two fives. An absent member is sent as an
    // empty string.
    const char* keys[5] = {"kind", "message", "contact", "language", "id"};
    for (int i = 0; i < 5; ++i) {
      auto v = stringMember(*body, keys[i]);
      if (!v.ok()) return v.error();
      fields[i] = std::move(*v);
    }
    feedback::Sender sender = app.feedback ? *app.feedback : feedback::Sender{};
    auto result = sender.Send(base::Context(), fields[0], fields[1], fields[2], fields[3], fields[4]);
    if (!result.ok()) return UserError(400, result.error().Text());
    return ok(result->ToJson());
  }

  ApiResult setSettings(const Request& req, Response&) {
    auto body = decode(req);
    if (!body.ok()) return body.error();
    // The change is made inside Update's callback, on the settings object that it passes in,
    // instead of on a copy read earlier, which could overwrite a change made in between.
    auto updated = app.settings->Update([&](appdata::Settings& s) -> base::Error {
      if (base::Error err = appdata::DecodeSettings(*body, s)) {
        return base::Wrap(err, "请求格式不对：");
      }
      // Trimmed before it is stored, so handlers that build paths from output_dir do not meet
      // stray blanks typed around it.
      s.output_dir = std::string(base::TrimSpace(s.output_dir));
      return {};
    });
    if (updated.error) return UserError(400, updated.error.Text());
    OrderedJson out = OrderedJson::object();
    out["settings"] = updated.settings.ToJson();
    // The reply uses the settings and revision that Update returned, not a second read, which
    // might already show someone else's change.
    out["settings_revision"] = updated.revision;
    return ok(std::move(out));
  }
};

}  // namespace

std::string recordFileSuffix(int kind, std::chrono::system_clock::time_point created) {
  std::string suffix = base::LocalYYYYMMDD_HHMMSS(created);
  // The number is cast back to the enum. HTTP records and numbers that match no case leave the
  // switch and get the plain ".json"; an SSH record becomes "<stamp>.sshrec.json".
  switch (static_cast<tasks::DiagRecord::Kind>(kind)) {
    case tasks::DiagRecord::Kind::kSSH: return suffix + ".sshrec.json";
    case tasks::DiagRecord::Kind::kNet: return suffix + ".netrec.json";
    case tasks::DiagRecord::Kind::kHTTP: break;
  }
  return suffix + ".json";
}

std::string attachmentDisposition(std::string_view name, std::string_view fallback) {
  bool ascii = true;
  // The plain quoted form is used only for visible ASCII and spaces without a quote or backslash,
  // since those two would end or alter the quoted text. Otherwise the name is encoded: "诊.csv"
  // becomes filename*=utf-8''%E8%AF%8A.csv.
  for (unsigned char c : name) ascii = ascii && c >= 32 && c < 127 && c != '"' && c != '\\';
  std::string first = ascii ? fmt::format("attachment; filename=\"{}\"", name)
                            : fmt::format("attachment; filename*=utf-8''{}", percentEncode(name));
  return fmt::format("{}; filename=\"{}\"", first, fallback);
}

// Decides whether the open handler may pass an address to the system. It takes https links to the
// listed website domains, with any path that passes the tests below, and to the listed
// repositories on the code host.
bool allowedLink(std::string_view url) {
  size_t colon = url.find(':');
  // The scheme is compared without regard to case, so "HTTPS:" passes; the host further down must
  // match exactly as written.
  if (colon == std::string_view::npos || !base::EqualFoldASCII(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // No user information, no port (and so no bracketed address either).
  if (host.find_first_of("@:[]%\\") != std::string_view::npos) return false;
  // Only the path is examined: "?" or "#" ends it, so a percent sign in the query does not refuse
  // the link.
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;  // no encoded tricks in the path
  }
  for (std::string_view domain : buildinfo::kWebsiteDomains) {
    if (host == domain || host == fmt::format("www.{}", domain)) return true;
  }
  if (host != buildinfo::kCodeHost) return false;
  for (std::string_view repo : buildinfo::kRepoNames) {
    std::string prefix = fmt::format("/{}/{}", buildinfo::kCodeOrg, repo);
    // The added slash stops a repository whose name merely begins the same way: with the prefix
    // "/org/app", "/org/app/issues" passes and "/org/app-x" does not.
    if (path == prefix || path.starts_with(prefix + "/")) return true;
  }
  return false;
}

bool allowedMailto(std::string_view url) {
  if (url.size() > 2048 || !base::ValidUTF8(url)) return false;
  std::string prefix = fmt::format("mailto:{}", buildinfo::kFeedbackMailbox);
  if (!url.starts_with(prefix)) return false;
  // The mailbox must be followed by the end of the text or by "?". Without this test a longer
  // address that begins with the mailbox would pass the prefix test.
  if (url.size() > prefix.size() && url[prefix.size()] != '?') return false;
  for (unsigned char c : url) {
    // Refuses blanks, control characters, quotes, angle brackets and backslashes anywhere in the
    // link. Bytes above 127 are let through, since the text was found to be valid UTF-8 above.
    if (c <= 32 || c == 127 || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  }
  return true;
}

// Call with an App that outlives the router's handlers. The Api object itself is kept alive by the
// shared pointer that each handler copies.
void RegisterAPI(Router& router, App& app) {
  auto api = std::make_shared<Api>(Api{app});
  auto route = [&](std::string_view method, const std::string& path,
                   ApiResult (Api::*fn)(const Request&, Response&), std::string publish = "") {
    // The stored lambda captures api and fn by value because it runs long after this function has
    // returned; the outer one may capture by reference, as it is used only here. publish goes to
    // the router unchanged, and is empty for routes that name nothing.
    router.Handle(method, path,
                  [api, fn](const Request& req, Response& res) { return ((*api).*fn)(req, res); },
                  std::move(publish));
  };
  route("GET", "/api/state", &Api::state);
  route("GET", "/api/devices", &Api::listDevices);
  route("POST", "/api/devices", &Api::addDevice, "devices");
  route("POST", "/api/devices/update", &Api::updateDevices, "devices");
  route("POST", "/api/devices/delete", &Api::deleteDevices, "devices");
  route("POST", "/api/devices/batch", &Api::batchAdd, "devices");
  route("GET", "/api/tasks", &Api::listTasks);
  route("POST", "/api/tasks", &Api::startTasks);
  route("POST", "/api/tasks/cancel-all", &Api::cancelAll);
  route("POST", "/api/tasks/clear", &Api::clearTasks);
  // The group [^/]+ takes a single path segment, so an id cannot swallow the "/cancel" that
  // follows it.
  route("POST", "/api/tasks/([^/]+)/cancel", &Api::cancelTask);
  route("GET", "/api/tasks/([^/]+)/record", &Api::taskRecord);
  route("GET", "/api/results", &Api::listResults);
  route("POST", "/api/results/package", &Api::buildPackage);
  route("POST", "/api/results/mask", &Api::maskResults);
  route("POST", "/api/results/report", &Api::makeReport);
  // The dot is escaped so that it matches only itself. Only lower-case hex ids get through, so the
  // ids made in makeReport must keep to that form.
  route("GET", "/api/results/report/([0-9a-f]+)\\.(html|xlsx)", &Api::getReport);
  route("GET", "/api/health", &Api::health);
  route("POST", "/api/open", &Api::open);
  route("GET", "/api/settings", &Api::getSettings);
  route("POST", "/api/settings", &Api::setSettings, "settings");
  route("POST", "/api/devices/import", &Api::previewImport);
  // The commit names "devices", but the preview above does not, since it only stores a pending
  // import.
  route("POST", "/api/devices/import/commit", &Api::commitImport, "devices");
  route("GET", "/api/devices/export", &Api::exportDevices);
  route("GET", "/api/devices/template", &Api::importTemplate);
  route("POST", "/api/devices/check", &Api::check);
  route("POST", "/api/devices/identify", &Api::identify);
  route("POST", "/api/credentials", &Api::addCredential, "devices");
  route("POST", "/api/credentials/([^/]+)", &Api::updateCredential, "devices");
  route("POST", "/api/credentials/([^/]+)/delete", &Api::deleteCredential, "devices");
  route("POST", "/api/update/check", &Api::checkUpdate);
  route("POST", "/api/feedback", &Api::sendFeedback);
}

}  // namespace kestrov::ui

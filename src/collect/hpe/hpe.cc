#include "collect/hpe/hpe.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <optional>

#include "base/timefmt.h"
#include "base/text.h"
#include "redfish/errors.h"
#include "redfish/task.h"

namespace kestrov::hpe {

namespace {

constexpr int kDays = 7;
constexpr int kMaxPages = 50;

base::Error unsupported(const base::Error& e) {
  return redfish::WithHint(e, redfish::Kind::kUnsupported, std::string(kUnsupportedAdvice));
}

// Local midnight of t, moved by days (calendar days, whatever the clock
// changes in between).
base::SysTime day(base::SysTime t, int days = 0) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm = base::LocalTm(s);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The first ten characters as a local YYYY-MM-DD date.
std::optional<base::SysTime> parseDay(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  text = text.substr(0, 10);
  int y = 0, m = 0, d = 0;
  char extra = 0;
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  std::time_t s = std::mktime(&tm);
  if (s == -1 || tm.tm_mday != d || tm.tm_mon != m - 1) return std::nullopt;  // 2024-02-31 and the like
  return std::chrono::system_clock::from_time_t(s);
}

std::string ymd(base::SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm = base::LocalTm(s);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string_view beforeQuery(std::string_view path) { return path.substr(0, path.find('?')); }

// The values of the query after "?", in order.
std::vector<std::pair<std::string, std::string>> queryOf(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = path.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = path.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  return out;
}

// Every entry of one log, read with $expand page by page.
std::optional<collect::Attachment> logEntries(const base::Context& ctx, collect::Job& job, std::string services,
                                              const std::string& name) {
  if (services.empty()) return std::nullopt;
  redfish::Client& c = *job.redfish;
  job.Report(collect::Stage::kDownload, -1, "读取 " + name + " 日志");
  auto skip = [&](const std::string& why) {
    job.Report(collect::Stage::kDownload, -1, "跳过 " + name + " 日志：" + why);
    return std::nullopt;
  };
  if (services.ends_with('/')) services.pop_back();
  const std::string service = services + "/" + name;
  base::Json sj;
  if (redfish::Reply r = c.Get(ctx, service, &sj); r.error) return skip(r.error.Text());
  std::string entries = redfish::ODataIDOf(sj, "Entries");
  if (entries.empty()) entries = service + "/Entries";
  base::Json members = base::Json::array();
  std::string page = withExpand(entries);
  for (int pages = 0; !page.empty(); ++pages) {
    if (pages == kMaxPages) {
      job.Report(collect::Stage::kDownload, -1,
                 fmt::format("{} 日志超过 {} 页，只保存前 {} 条", name, kMaxPages, members.size()));
      break;
    }
    base::Json pj;
    if (redfish::Reply r = c.Get(ctx, page, &pj); r.error) return skip(r.error.Text());
    const base::Json* list = base::ArrayMember(pj, "Members");
    if (list) {
      for (const auto& m : *list) {
        if (!m.is_object() || m.size() <= 1) return skip("iLO 不支持一次读出条目内容（$expand）");
        members.push_back(m);
      }
    }
    std::string next = base::StringOr(pj, "Members@odata.nextLink");
    page = next.empty() ? "" : withExpand(next);
  }
  base::OrderedJson doc;
  doc["@odata.id"] = entries;
  doc["Members@odata.count"] = members.size();
  doc["Members"] = members;
  std::string text;
  try {
    text = base::MarshalIndent(doc);
  } catch (const std::exception& e) {
    return skip(e.what());
  }
  return collect::Attachment{name + ".json", std::move(text)};
}

// Whether a manager is an iLO by what it says of itself: "iLO 5",
// "iLO 5 v2.72", or the older "Integrated Lights-Out".
bool LooksLikeILO(const redfish::Resource& m) {
  for (const std::string& text : {m.model, m.firmware_version}) {
    std::string lower = base::ToLowerASCII(text);
    if (lower.find("ilo") != std::string::npos || lower.find("lights-out") != std::string::npos) return true;
  }
  return false;
}

class Driver final : public collect::Driver {
 public:
  std::string Name() const override { return "hpe-ilo"; }

  base::Result<collect::Result> Collect(const base::Context& ctx, collect::Job& job) override {
    if (!job.redfish || !job.manager) return unsupported(base::Errorf("iLO 需要 Redfish 接口：{}", redfish::ErrNotSupported()));
    redfish::Client& c = *job.redfish;
    if (job.device.controller.type.empty()) {
      std::string model(base::TrimSpace(job.manager->model));
      job.device.controller.type = model.starts_with("iLO") ? model : "iLO";
    }
    const std::string ahs = job.manager->OemLink({"Links", "ActiveHealthSystem"});
    if (ahs.empty() && !LooksLikeILO(*job.manager)) {
      // An HPE system whose manager is some other BMC (an HPE Cray EX
      // blade's): there is no AHS to ask for, and no iLO firmware to update.
      std::string model(base::TrimSpace(job.manager->model));
      return collect::Absent(
          base::Errorf("这台 HPE 系统的管理器不是 iLO（{}），没有 Active Health System 日志，暂不支持一键收集：{}",
                       model.empty() ? "型号未知" : model, redfish::ErrNotSupported()));
    }
    if (ahs.empty()) {
      return collect::Absent(unsupported(base::Errorf("管理器 {} 没有 ActiveHealthSystem 链接：{}",
                                                      job.manager->odata_id, redfish::ErrNotSupported())));
    }
    job.Report(collect::Stage::kDownload, -1, "读取 AHS 下载地址");
    base::Json aj;
    if (redfish::Reply r = c.Get(ctx, ahs, &aj); r.error) return base::Wrap(r.error, "读取 AHS：");
    std::string state;
    if (const base::Json* st = base::ObjectMember(aj, "Status")) state = base::StringOr(*st, "State");
    if (state == "InUse" || state == "Unavailable" || state == "UnavailableOffline") {
      return redfish::WithHint(base::Error::New(fmt::format("AHS 当前不可用（{}）", state)), redfish::Kind::kBusy,
                               std::string(kBusyAdvice));
    }
    const base::SysTime now = job.Now();
    const base::Json* links = base::ObjectMember(aj, "Links");
    std::string download =
        recentURI(links ? *links : base::Json::object(), base::StringOr(aj, "AHSFileStart"),
                  base::StringOr(aj, "AHSFileEnd"), now);
    if (download.empty())
      return unsupported(base::Errorf("{} 没有给出 AHS 下载地址：{}", ahs, redfish::ErrNotSupported()));
    collect::LogRange range = rangeOf(download, now);

    std::vector<collect::Attachment> attachments;
    if (job.system) {
      if (auto a = logEntries(ctx, job, job.system->log_services, "IML")) attachments.push_back(std::move(*a));
    }
    if (auto a = logEntries(ctx, job, job.manager->log_services, "IEL")) attachments.push_back(std::move(*a));

    std::string file;
    {
      std::string_view p = beforeQuery(download);
      while (p.ends_with('/')) p.remove_suffix(1);
      std::string last(p.substr(p.rfind('/') + 1));
      if (base::ToLowerASCII(last).ends_with(".ahs")) file = last;
    }
    if (file.empty()) {
      std::time_t s = std::chrono::system_clock::to_time_t(now);
      std::tm tm = base::LocalTm(s);
      file = fmt::format("HPE_{}_{:04}{:02}{:02}.ahs", base::TrimSpace(job.device.serial), tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday);
    }
    job.Report(collect::Stage::kDownload, -1, fmt::format("下载最近 {} 天的 AHS 日志（{}）", kDays, file));
    auto write = [&](base::Writer& w) -> base::Error {
      auto d = redfish::Download(c, ctx, download, w);
      if (!d.ok()) return base::Wrap(d.error(), "下载 AHS 日志：");
      return {};
    };
    return job.Save({.type = "hpe.ilo.ahs", .method = "redfish-oem", .range = range}, file, write, attachments);
  }
};

}  // namespace

std::shared_ptr<collect::Driver> NewDriver() { return std::make_shared<Driver>(); }

std::string recentURI(const base::Json& links, std::string_view start, std::string_view end, base::SysTime now) {
  if (std::string week = redfish::Link(links, {"RecentWeek"}); !week.empty()) return week;
  std::string location = redfish::Link(links, {"AHSLocation"});
  if (location.empty()) return "";
  const base::SysTime today = day(now);
  base::SysTime to = today;
  base::SysTime from = day(now, -(kDays - 1));
  auto s = parseDay(start), e = parseDay(end);
  if (s && e) {
    to = *e;
    from = std::min(std::max(from, *s), *e);
  }
  std::string base = location.substr(0, location.find("downloadAll=1"));
  if (base.find('?') == std::string::npos) {
    base += "?";
  } else if (!base.ends_with('?') && !base.ends_with('&')) {
    base += "&";
  }
  return base + "from=" + ymd(from) + "&&to=" + ymd(to);
}

collect::LogRange rangeOf(std::string_view path, base::SysTime now) {
  std::optional<base::SysTime> from, to;
  std::optional<std::string> days;
  bool seen_from = false, seen_to = false;
  for (const auto& [k, v] : queryOf(path)) {
    if (k == "from" && !seen_from) {
      seen_from = true;
      from = parseDay(v);
    } else if (k == "to" && !seen_to) {
      seen_to = true;
      to = parseDay(v);
    } else if (k == "days" && !days) {
      days = v;
    }
  }
  if (!from && !to && days) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(days->data(), days->data() + days->size(), n);
    if (ec == std::errc() && ptr == days->data() + days->size() && n > 0) {
      to = day(now);
      from = day(now, -(n - 1));
    }
  }
  if (!from || !to || *to < *from) return {};
  return {.from = base::FormatRFC3339(*from),
          .to = base::FormatRFC3339(*to + std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59))};
}

std::string withExpand(std::string_view path) {
  if (path.find("$expand") != std::string_view::npos) return std::string(path);
  return std::string(path) + (path.find('?') == std::string_view::npos ? "?$expand=." : "&$expand=.");
}

}  // namespace kestrov::hpe

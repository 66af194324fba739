#include "collect/diagnostic.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kestrov::collect {

base::Result<ActionRun> RunAction(const base::Context& ctx, Job& job, const std::string& target,
                                  const base::OrderedJson& body, const ActionTexts& texts,
                                  const redfish::PollOptions& wait) {
  redfish::Client& c = *job.redfish;
  auto started = redfish::StartAction(c, ctx, target, &body);
  if (!started.ok()) return base::Wrap(started.error(), texts.trigger_failed);
  ActionRun out;
  out.action = started->response;
  std::string poll = started->task && !started->task->odata_id.empty() ? redfish::pathOf(started->task->odata_id)
                                                                       : started->monitor;
  if (poll.empty()) {
    out.task = started->task;
    out.response = started->response;
    return out;
  }
  job.Report(Stage::kGenerating, -1, texts.generating);
  redfish::PollOptions options = wait;
  options.progress = [&job](const std::string&, int percent, const std::string& message) {
    job.Report(Stage::kGenerating, percent, message);
  };
  redfish::WaitOutcome waited = redfish::WaitTask(c, ctx, poll, options);
  if (waited.error) return base::Wrap(waited.error, texts.wait_failed);
  out.task = waited.result.task;
  out.response = waited.result.response;
  return out;
}

std::string EntryLocation(const ActionRun& run) {
  if (run.response) {
    if (std::string l = run.response->Location(); !l.empty()) return l;
    if (auto body = run.response->Decode(); body.ok()) {
      if (const base::Json* payload = base::ObjectMember(*body, "Payload")) {
        if (const base::Json* headers = base::ArrayMember(*payload, "HttpHeaders")) {
          for (const auto& h : *headers) {
            if (!h.is_string()) continue;
            std::string_view line = h.get_ref<const std::string&>();
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "Location"))
              return std::string(base::TrimSpace(line.substr(colon + 1)));
          }
        }
      }
    }
  }
  if (auto body = run.action.Decode(); body.ok()) return base::StringOr(*body, "Location");
  return "";
}

base::Result<std::string> AdditionalData(const base::Context& ctx, Job& job, const ActionRun& run,
                                         const std::string& no_entry) {
  std::string entry = EntryLocation(run);
  if (entry.empty()) return base::Error::New(no_entry);
  entry = redfish::pathOf(entry);
  base::Json ej;
  if (redfish::Reply r = job.redfish->Get(ctx, entry, &ej); r.error) return base::Wrap(r.error, "读取诊断数据条目：");
  std::string uri = base::StringOr(ej, "AdditionalDataURI");
  if (uri.empty()) return base::Error::New(fmt::format("诊断数据条目 {} 没有下载地址（AdditionalDataURI）", entry));
  return uri;
}

std::string DownloadName(std::string_view path, std::string_view fallback) {
  std::string_view p = path.substr(0, path.find('?'));
  while (p.ends_with('/')) p.remove_suffix(1);
  std::string file(p.substr(p.rfind('/') + 1));
  if (file.find('.') == std::string::npos) return std::string(fallback);
  return file;
}

}  // namespace kestrov::collect

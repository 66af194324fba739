#include "sshx/record.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "httprec/redact.h"

namespace kestrov::sshx {

namespace {

bool IsText(std::string_view b) {
  if (b.find('\0') != std::string_view::npos) return false;
  if (base::ValidUTF8(b)) return true;
  for (size_t cut = 1; cut <= 3 && cut < b.size(); ++cut) {
    if (base::ValidUTF8(b.substr(0, b.size() - cut))) return true;
  }
  return false;
}

base::OrderedJson OutputJson(const Output& o) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!o.text.empty()) j["text"] = o.text;
  if (!o.base64.empty()) j["base64"] = o.base64;
  if (o.size) j["size"] = o.size;
  if (!o.sha256.empty()) j["sha256"] = o.sha256;
  if (o.truncated) j["truncated"] = true;
  return j;
}

}  // namespace

base::Error Capture::Write(std::string_view data) {
  total_ += static_cast<int64_t>(data.size());
  (void)sha_.Write(data);
  if (buf_.size() < limit_ + 1) buf_.append(data.substr(0, limit_ + 1 - buf_.size()));
  return {};
}

void Recorder::begin(std::string host, std::string password) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
  password_ = std::move(password);
}

std::string Recorder::Scrub(std::string_view text) const {
  std::string out = base::ReplaceAll(text, password_, "REDACTED");
  if (!host_.empty()) out = httprec::ReplaceHost(out, host_, "{{host}}");
  return out;
}

void Recorder::connected(std::string server_version, std::string host_key_type, std::string fingerprint,
                         std::chrono::nanoseconds elapsed, const base::Error& err) {
  std::lock_guard lock(mu_);
  Step s;
  s.kind = "connect";
  s.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (err) {
    s.error = Scrub(err.Text());
  } else {
    record_.server_version = Scrub(server_version);
    record_.host_key = host_key_type + " " + fingerprint;
  }
  record_.steps.push_back(std::move(s));
}

Recorder::ExecStep Recorder::exec(std::string_view command, bool has_stdin) {
  std::lock_guard lock(mu_);
  Step s;
  s.kind = "exec";
  s.command = Scrub(command);
  s.stdin_given = has_stdin;
  record_.steps.push_back(std::move(s));
  // Without text only the sizes are needed: the captures keep no bytes.
  const size_t keep = metadata_only_ ? 0 : max_output_;
  return {record_.steps.size() - 1, std::chrono::steady_clock::now(), std::make_shared<Capture>(keep),
          std::make_shared<Capture>(keep)};
}

Output Recorder::Build(const Capture& c) const {
  Output o;
  if (c.total() == 0) return o;
  if (metadata_only_) {
    o.size = c.total();
    return o;
  }
  const std::string& kept = c.buffer();
  bool truncated = static_cast<size_t>(c.total()) > c.limit();
  if (truncated) {
    o.size = c.total();
    o.sha256 = c.digest();
    o.truncated = true;
  }
  // Scrub the whole buffer before cutting it, so that a secret across the
  // cut cannot survive in part.
  auto cut = [truncated](std::string s) {
    if (truncated) s.resize(std::min<size_t>(s.size(), 512));
    return s;
  };
  if (IsText(cut(kept))) {
    o.text = cut(Scrub(kept));
  } else {
    std::string masked = cut(base::ReplaceAll(kept, password_, "REDACTED"));
    o.base64 = base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(masked.data()), masked.size()));
  }
  return o;
}

void Recorder::finish(const ExecStep& step, int exit_code, const base::Error& err) {
  std::lock_guard lock(mu_);
  Step& s = record_.steps.at(step.index);
  s.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - step.start).count();
  s.stdout_out = Build(*step.out);
  s.stderr_out = Build(*step.err);
  if (exit_code >= 0) s.exit = exit_code;
  if (err) s.error = Scrub(err.Text());
}

void Recorder::Note(std::string_view text) {
  std::lock_guard lock(mu_);
  Step s;
  s.kind = "note";
  s.text = Scrub(text);
  record_.steps.push_back(std::move(s));
}

Record Recorder::Snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::string Record::Marshal() const {
  base::OrderedJson j;
  j["format"] = kRecordFormat;
  if (!note.empty()) j["note"] = note;
  if (!tool.empty()) j["tool"] = tool;
  if (!recorded_at.empty()) j["recorded_at"] = recorded_at;
  if (!server_version.empty()) j["server_version"] = server_version;
  if (!host_key.empty()) j["host_key"] = host_key;
  j["steps"] = base::OrderedJson::array();
  for (const Step& s : steps) {
    base::OrderedJson e;
    e["kind"] = s.kind;
    if (!s.command.empty()) e["command"] = s.command;
    if (s.stdin_given) e["stdin"] = true;
    if (!s.stdout_out.empty()) e["stdout"] = OutputJson(s.stdout_out);
    if (!s.stderr_out.empty()) e["stderr"] = OutputJson(s.stderr_out);
    if (s.exit) e["exit"] = *s.exit;
    if (!s.error.empty()) e["error"] = s.error;
    if (!s.text.empty()) e["text"] = s.text;
    if (s.duration_ms) e["duration_ms"] = s.duration_ms;
    j["steps"].push_back(e);
  }
  return base::MarshalIndent(j);
}

base::Error Record::Save(const std::string& path) const { return base::WriteFileMode(path, Marshal(), 0600); }

}  // namespace kestrov::sshx

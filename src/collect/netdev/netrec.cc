/*
 * Splits a device conversation into steps, each holding what was sent and the output that arrived
 * before the next send. Begin has to run first, because sent text, notes and errors are scrubbed
 * with its host and secrets as they arrive; Connected then starts the clock. Each send closes the
 * open capture into the last step, charges its size to a budget shared by the whole record and
 * opens a new capture. Snapshot does the same closing on a copy, so recording can go on.
 */
#include "collect/netdev/netrec.h"

#include "base/fs.h"
#include "base/text.h"
#include "httprec/redact.h"

namespace kestrov::netdev {

namespace {

constexpr int64_t kHeadLimit = 65536;
constexpr int64_t kTailLimit = 4096;
constexpr int64_t kSpentTailLimit = 256;

}  // namespace

std::string ScrubHost(std::string_view text, std::string_view host) {
  return httprec::ReplaceHost(text, host, "{{host}}", /*sentence_end=*/true);
}

// Size and hash appear just for cut output, since finishLocked fills them in only then.
base::OrderedJson StepOutput::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!text.empty()) j["text"] = text;
  if (!tail.empty()) j["tail"] = tail;
  if (size != 0) j["size"] = size;
  if (!sha256.empty()) j["sha256"] = sha256;
  if (truncated) j["truncated"] = true;
  return j;
}

base::OrderedJson Step::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!send.empty()) j["send"] = send;
  if (secret) j["secret"] = true;
  j["at_ms"] = at_ms;
  if (!output.empty()) j["output"] = output.ToJson();
  if (!notes.empty()) j["notes"] = notes;
  return j;
}

base::OrderedJson NetRecord::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["format"] = format;
  if (!note.empty()) j["note"] = note;
  if (!tool.empty()) j["tool"] = tool;
  if (!recorded_at.empty()) j["recorded_at"] = recorded_at;
  if (!server_version.empty()) j["server_version"] = server_version;
  if (!host_key.empty()) j["host_key"] = host_key;
  if (!error.empty()) j["error"] = error;
  j["steps"] = base::OrderedJson::array();
  for (const Step& s : steps) j["steps"].push_back(s.ToJson());
  return j;
}

base::Error NetRecord::Save(const std::string& path) const {
  return base::WriteFileMode(path, base::MarshalIndent(ToJson()), 0600);
}

// Raw output of the open step: the first head_limit bytes and a rolling end of what follows.
// Masking waits for finishLocked, because a secret can arrive split over two reads.
struct Recorder::Capture {
  int64_t head_limit = 0;
  int64_t tail_limit = 0;
  std::string head;
  std::string tail;
  int64_t total = 0;
  base::Sha256Writer sha;

  void Write(std::string_view data) {
    // Dropped bytes are counted and hashed too, which lets finishLocked see from the total whether
    // anything is missing.
    total += static_cast<int64_t>(data.size());
    (void)sha.Write(data);
    size_t room = head_limit > static_cast<int64_t>(head.size()) ? static_cast<size_t>(head_limit) - head.size() : 0;
    size_t to_head = std::min(room, data.size());
    head.append(data.substr(0, to_head));
    tail.append(data.substr(to_head));
    // Trimming waits until the tail passes twice its limit, so small reads don't each shift the
    // buffer; finishLocked makes the final cut.
    if (static_cast<int64_t>(tail.size()) > 2 * tail_limit) {
      tail.erase(0, tail.size() - static_cast<size_t>(tail_limit));
    }
  }
};

Recorder::Recorder(int64_t budget) : budget_(budget) { record_.format = std::string(kNetRecFormat); }
Recorder::~Recorder() = default;

std::string Recorder::scrubLocked(std::string_view text) const {
  std::string out(text);
  for (const std::string& s : secrets_) out = base::ReplaceAll(out, s, "REDACTED");
  return ScrubHost(out, host_);
}

// Leaves the capture's head and tail as they are, so Snapshot can call it mid-step. The size in
// *stored is that of the raw text kept, before masking.
StepOutput Recorder::finishLocked(Capture& c, int64_t* stored) const {
  StepOutput o;
  *stored = 0;
  if (c.total == 0) return o;
  std::string tail = c.tail;
  if (static_cast<int64_t>(tail.size()) > c.tail_limit) tail.erase(0, tail.size() - static_cast<size_t>(c.tail_limit));
  // Nothing was dropped, so both parts are joined before masking and a line across the boundary is
  // seen whole.
  if (c.total == static_cast<int64_t>(c.head.size() + tail.size())) {
    o.text = scrubLocked(redactor_.text(c.head + tail));
    *stored = static_cast<int64_t>(c.head.size() + tail.size());
    return o;
  }
  std::string head = c.head;
  // Both sides are cut to whole lines, as half a line may lack the keyword a masking rule needs. A
  // head without a line feed becomes empty.
  size_t last_nl = head.rfind('\n');
  head.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
  if (size_t first_nl = tail.find('\n'); first_nl != std::string::npos) tail.erase(0, first_nl + 1);
  o.text = scrubLocked(redactor_.text(head));
  o.tail = scrubLocked(redactor_.text(tail));
  o.size = c.total;
  o.sha256 = c.sha.HexDigest();
  o.truncated = true;
  *stored = static_cast<int64_t>(head.size() + tail.size());
  return o;
}

void Recorder::openLocked(Step step) {
  // The capture belongs to the last step, so its output must be stored before a new step is
  // pushed.
  if (capture_ && !record_.steps.empty()) {
    int64_t stored = 0;
    record_.steps.back().output = finishLocked(*capture_, &stored);
    budget_ -= stored;
  }
  if (start_) {
    step.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *start_).count();
  }
  record_.steps.push_back(std::move(step));
  capture_ = std::make_unique<Capture>();
  // The budget can drop below zero, since tails are charged too; later steps then keep no head and
  // at most 256 bytes of tail.
  capture_->head_limit = budget_ > 0 ? std::min(budget_, kHeadLimit) : 0;
  capture_->tail_limit = budget_ > 0 ? kTailLimit : kSpentTailLimit;
}

void Recorder::Begin(std::string_view host, const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  host_ = std::string(host);
  secrets_.clear();
  for (const std::string& s : secrets) {
    if (s.size() > 3) secrets_.push_back(s);
  }
}

void Recorder::Connected(std::string_view server_version, std::string_view host_key) {
  std::lock_guard lock(mu_);
  record_.server_version = std::string(server_version);
  record_.host_key = std::string(base::TrimSpace(host_key));
  // Set before openLocked, which measures at_ms from it; steps opened earlier keep 0.
  start_ = std::chrono::steady_clock::now();
  openLocked(Step{});
}

void Recorder::Fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  record_.error = scrubLocked(err.Text());
}

void Recorder::Note(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!capture_) openLocked(Step{});
  record_.steps.back().notes.push_back(scrubLocked(text));
}

void Recorder::Sent(std::string_view bytes) {
  std::lock_guard lock(mu_);
  Step s;
  s.send = scrubLocked(bytes);
  openLocked(std::move(s));
}

void Recorder::SentSecret() {
  std::lock_guard lock(mu_);
  Step s;
  s.secret = true;
  openLocked(std::move(s));
}

void Recorder::Received(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mu_);
  if (!capture_) openLocked(Step{});
  capture_->Write(bytes);
}

NetRecord Recorder::Snapshot() const {
  std::lock_guard lock(mu_);
  NetRecord r = record_;
  r.format = std::string(kNetRecFormat);
  if (capture_ && !r.steps.empty()) {
    int64_t stored = 0;
    r.steps.back().output = finishLocked(*capture_, &stored);
  }
  return r;
}

base::Result<size_t> RecordingShell::Read(std::span<char> buf) {
  auto n = inner_.Read(buf);
  if (n.ok() && *n > 0) rec_.Received(std::string_view(buf.data(), *n));
  return n;
}

base::Error RecordingShell::Write(std::string_view data) {
  // Recorded before the write, or a fast reply taken by the reader thread would land in the
  // previous step.
  rec_.Sent(data);
  return inner_.Write(data);
}

base::Error RecordingShell::WriteSecret(std::string_view data) {
  rec_.SentSecret();
  return inner_.WriteSecret(data);
}

}  // namespace kestrov::netdev

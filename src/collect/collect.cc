/*
 * Turns one download into a result folder that is either complete or recognisable as unfinished.
 * Job::Save has deviceDir reserve a new folder, leaves a note naming its process and files,
 * streams the main file through a progress writer and a hashing writer, verifies it, adds the
 * attachments and puts manifest.json in place before it removes the note. CleanUnfinished reads
 * such notes later and clears what a dead process left. Both rely on safeFileName giving the same
 * names. The remaining functions make texts for events and device names, and the JSON form of the
 * manifest.
 */
#include "collect/collect.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"

namespace kestrov::collect {

std::string_view StageString(Stage s) {
  switch (s) {
    case Stage::kQueued: return "排队";
    case Stage::kProbe: return "探测";
    case Stage::kTrigger: return "触发";
    case Stage::kGenerating: return "设备生成中";
    case Stage::kDownload: return "下载";
    case Stage::kVerify: return "校验";
    case Stage::kDone: return "完成";
  }
  // Reached by a value cast from outside the enum; the switch has no default.
  return "未知";
}

// A clock given to the constructor replaces the system clock.
base::SysTime Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::string Store::BatchID() {
  // The lock covers both the test and the making, so jobs that ask at the same moment get the same
  // id.
  std::lock_guard lock(mu_);
  if (batch_id_.empty()) batch_id_ = base::NewUUID();
  return batch_id_;
}

void Job::Report(Stage stage, int percent, std::string message) const {
  // Events sent this way leave transfer false; a byte count has to come as a full Event through
  // the other overload.
  if (progress) progress(Event{stage, percent, std::move(message)});
}

void Job::Report(const Event& e) const {
  if (progress) progress(e);
}

namespace {
// Units of 1024 * 1024 bytes: 1572864 becomes "1.5 MB".
std::string megabytes(int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }
}  // namespace

// A total of 0 or less counts as unknown. 3145728 of 10485760 bytes at 1048576 per second gives
// "已收到 3.0 MB / 10.0 MB，1.0 MB/s".
std::string transferText(int64_t received, int64_t total, double bytes_per_second) {
  std::string out = "已收到 " + megabytes(received);
  if (total > 0) out += " / " + megabytes(total);
  out += fmt::format("，{:.1f} MB/s", bytes_per_second / 1048576.0);
  return out;
}

base::SysTime Job::Now() const { return store ? store->Now() : std::chrono::system_clock::now(); }

base::Error Job::Wait(const base::Context& ctx, base::Duration d) const {
  // A sleep function set on the job takes the place of the real wait and receives the same
  // context.
  if (sleep) return sleep(ctx, d);
  return ctx.Sleep(d);
}

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// fields in the file. Some device fields, the range and the rules are left out when empty; others,
// such as vendor and serial, are written even then.
base::OrderedJson Manifest::ToJson() const {
  base::OrderedJson j;
  j["schema"] = schema;
  j["tool"]["name"] = tool.name;
  j["tool"]["version"] = tool.version;
  j["collected_at"] = collected_at;
  j["customer"] = customer;
  j["batch_id"] = batch_id;
  base::OrderedJson d;
  d["type"] = device.type.empty() ? "server" : device.type;
  d["vendor"] = device.vendor;
  d["model"] = device.model;
  d["serial"] = device.serial;
  if (!device.hostname.empty()) d["hostname"] = device.hostname;
  if (!device.address.empty()) d["mgmt_ip"] = device.address;
  if (!device.host_ip.empty()) d["host_ip"] = device.host_ip;
  if (!device.os.empty()) d["os"] = device.os;
  d["controller"]["type"] = device.controller.type;
  d["controller"]["firmware"] = device.controller.firmware;
  j["device"] = d;
  base::OrderedJson l;
  l["type"] = log.type;
  l["method"] = log.method;
  // One known end is enough for a range; the other is then left out.
  if (!log.range.from.empty() || !log.range.to.empty()) {
    base::OrderedJson r = base::OrderedJson::object();
    if (!log.range.from.empty()) r["from"] = log.range.from;
    if (!log.range.to.empty()) r["to"] = log.range.to;
    l["range"] = r;
  }
  j["log"] = l;
  // Set up front, so that a manifest without files shows an empty list instead of null.
  j["files"] = base::OrderedJson::array();
  for (const auto& f : files) {
    base::OrderedJson e;
    e["name"] = f.name;
    e["size"] = f.size;
    e["sha256"] = f.sha256;
    e["role"] = f.role;
    j["files"].push_back(e);
  }
  j["redaction"]["applied"] = redaction.applied;
  if (!redaction.rules.empty()) j["redaction"]["rules"] = redaction.rules;
  return j;
}

namespace {
// Names Windows keeps for devices, with or without an extension ("CON",
// "nul.txt", "COM1"): such a folder or file cannot be opened there. A "-"
// after the stem makes them ordinary names ("CON-", "nul-.txt").
std::string avoidDeviceName(std::string name) {
  // The stem ends at the first dot, or is the whole name when there is none. Trailing blanks are
  // dropped next, so "con .txt" is caught too.
  std::string stem = base::ToLowerASCII(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Of the numbered devices, 1 to 9 count: "com1" is reserved, "com0" and "com10" are not.
  bool reserved = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                  (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
                   stem[3] <= '9');
  // The "-" goes before the first dot; min turns npos into the end of a name without one.
  if (reserved) name.insert(std::min(name.find('.'), name.size()), 1, '-');
  return name;
}
}  // namespace

// max counts kept characters, not bytes, so a cut cannot split a multibyte character, and dropped
// white space does not count. " A/B_C. " becomes "A-B-C". Text made of nothing but trimmed
// characters gives an empty string, which deviceDir leaves out of the device folder's name.
std::string safePart(std::string_view text, size_t max) {
  std::string out;
  size_t kept = 0;
  while (!text.empty() && kept < max) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view piece = text.substr(0, d.size);
    text.remove_prefix(d.size);
    // A byte that does not decode comes back as the error rune with size 1. A genuine U+FFFD takes
    // three bytes and is treated as an ordinary character.
    bool invalid = d.rune == base::kRuneError && d.size == 1;
    if (!invalid && base::IsSpace(d.rune)) continue;
    // "_" is replaced as well because deviceDir joins the parts with it.
    if (!invalid && (d.rune < 32 || std::u32string_view(U"<>:\"/\\|?*_").find(d.rune) != std::u32string_view::npos)) {
      out += '-';
    } else {
      out.append(piece);
    }
    ++kept;
  }
  size_t b = out.find_first_not_of(".- ");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(".- ");
  return avoidDeviceName(out.substr(b, e - b + 1));
}

// "C:\tmp\a?.zip" becomes "a-.zip". CleanUnfinished deletes only names this function returns
// unchanged, so a name that has been through it once must stay the same the second time.
std::string safeFileName(std::string_view name) {
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Working byte by byte is fine for UTF-8: bytes of multibyte characters are 128 or more and
    // match none of these.
    out += (u < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) ? '-' : c;
  }
  size_t b = out.find_first_not_of(". ");
  out = b == std::string::npos ? "" : out.substr(b, out.find_last_not_of(". ") - b + 1);
  // The name manifest.json, in any case, is reserved for the file that marks a finished save.
  if (out.empty() || base::EqualFoldASCII(out, "manifest.json")) return "log.bin";
  return avoidDeviceName(out);
}

// Making the folder is also what reserves it: MakeDir fails on an existing one, so collections of
// one device in the same minute end up in "name", "name-2" and so on, up to "name-100". created is
// filled even when an error is returned, so the caller can clean up.
base::Result<std::string> deviceDir(const Store& store, const Device& device, std::string_view log_type,
                                    base::SysTime t, std::vector<std::string>* created) {
  std::vector<std::string> levels;
  if (!store.Customer().empty()) levels.push_back(safePart(store.Customer(), 60));
  levels.push_back(base::LocalYYYYMMDD(t));
  std::string dir;
  // The customer and day folders, noting the ones made here.
  auto make_parents = [&]() -> base::Error {
    // Starts again from the root, since this may run a second time.
    dir = store.Dir();
    // The root itself is not put into created, so a failed save does not remove it.
    TRY(base::MkdirAll(dir, 0755));
    for (const std::string& level : levels) {
      dir = base::JoinPath(dir, level);
      base::Error e = base::MakeDir(dir, 0755);
      // A level that already existed is used but not noted, as it is not this save's to remove.
      if (!e) {
        if (created) created->push_back(dir);
      } else if (!base::IsExist(e)) {
        return e;
      }
    }
    return {};
  };
  TRY(make_parents());
  // Only the part after the last dot is used: "dell.idrac.tsr" gives "tsr".
  size_t dot = log_type.rfind('.');
  std::string_view suffix = dot == std::string_view::npos ? log_type : log_type.substr(dot + 1);
  // What is not known leaves no empty part behind.
  std::vector<std::string> parts;
  for (std::string part : {safePart(device.vendor, 20), safePart(ModelAfterVendor(device.vendor, device.model), 40),
                           safePart(device.serial, 40), safePart(suffix, 20)}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  parts.push_back(base::LocalYYYYMMDD_HHMM(t));
  std::string name = base::Join(parts, "_");
  base::Error last;
  bool remade = false;
  for (int i = 1; i <= 100; ++i) {
    std::string candidate = base::JoinPath(dir, i == 1 ? name : fmt::format("{}-{}", name, i));
    last = base::MakeDir(candidate, 0755);
    if (!last) {
      (void)base::ChmodPath(candidate, 0755);
      return candidate;
    }
    // Another collection that failed may have just removed the empty day
    // folder: make it again, once.
    if (base::IsNotExist(last) && !remade) {
      remade = true;
      TRY(make_parents());
      // Cancels the loop's increment, so the same candidate is tried again and no number is
      // skipped.
      --i;
      continue;
    }
    // Only an existing folder is a reason to try the next number; other errors would repeat.
    if (!base::IsExist(last)) return last;
  }
  // All 100 names were taken; the last "exists" error is returned.
  return last;
}

namespace {

// Writes to a file while hashing and counting.
class HashingFileWriter final : public base::Writer {
 public:
  explicit HashingFileWriter(int fd) : out_(fd) {}
  base::Error Write(std::string_view data) override {
    // A failed write returns here, so its data enters neither the hash nor the count.
    TRY(out_.Write(data));
    (void)sha_.Write(data);
    n_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t size() const { return n_; }
  std::string digest() const { return sha_.HexDigest(); }

 private:
  base::FdWriter out_;
  base::Sha256Writer sha_;
  int64_t n_ = 0;
};

// The day and customer folders made for a failed save, when nothing else
// is in them (rmdir leaves a folder that is not empty).
void RemoveEmpty(const std::vector<std::string>& created) {
  // Backwards, because created lists a parent before its child and rmdir needs the inner folder
  // gone first.
  for (auto it = created.rbegin(); it != created.rend(); ++it) (void)base::RemoveDir(*it);
}

// Removes the device folder of a failed save and the empty folders made for it.
void RemoveAll(const std::string& dir, const std::vector<std::string>& created) {
  (void)base::RemoveAll(dir);
  RemoveEmpty(created);
}

// manifest.json in one piece or not at all: written beside, flushed, then
// renamed over.
base::Error writeManifest(const std::string& dir, std::string_view text) {
  // The name manifest.json must not appear early: CleanUnfinished takes its presence as proof that
  // the save completed.
  const std::string path = base::JoinPath(dir, "manifest.json");
  const std::string part = path + ".part";
  auto fd = base::OpenFd(part, base::kOpenWrite | base::kOpenCreate | base::kOpenTruncate, 0644);
  if (!fd.ok()) return fd.error();
  (void)base::ChmodFd(*fd, 0644);
  base::Error err = base::WriteFd(*fd, text);
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // had not reached the disk.
  if (!err) err = base::SyncFd(*fd);
  // Closing can report a late write failure. The descriptor is closed in any case, but an earlier
  // error is the one kept.
  if (base::Error c = base::CloseFd(*fd); c && !err) err = c;
  if (!err) err = base::AtomicReplace(part, path);
  if (err) (void)base::RemoveFile(part);
  return err;
}

// Reports the bytes received about once a second while the main file is
// written.
class ProgressWriter final : public base::Writer, public base::SizeHint {
 public:
  ProgressWriter(base::Writer& inner, const Job& job) : inner_(inner), job_(job) {}
  base::Error Write(std::string_view data) override {
    // Counted after the inner writer has taken the data, so the shown figure does not run ahead of
    // the file.
    TRY(inner_.Write(data));
    received_ += static_cast<int64_t>(data.size());
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::seconds(1)) {
      last_ = now;
      double seconds = std::chrono::duration<double>(now - start_).count();
      // The rate is the average since the writer was made, not that of the last second: 10 MB
      // after 4 seconds shows 2.5 MB/s.
      job_.Report(Event{Stage::kDownload, -1, transferText(received_, total_, seconds > 0 ? received_ / seconds : 0),
                        true});
    }
    return {};
  }
  // Until this is called total_ stays -1 and the text shows no total.
  void Expect(int64_t total) override { total_ = total; }

 private:
  base::Writer& inner_;
  const Job& job_;
  int64_t received_ = 0, total_ = -1;
  // last_ copies start_, so start_ has to be declared first. The first report thus comes no sooner
  // than one second in.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

}  // namespace

// Failures up to the rename of the main file remove the device folder and the empty folders made
// for it. A package that fails its check is kept, without a manifest, and a failed attachment
// costs only that attachment.
base::Result<Result> Job::Save(const Log& log, std::string_view name, const WriteFunc& write,
                               const std::vector<Attachment>& given) {
  // What the driver gives, and what was gathered beside it.
  std::vector<Attachment> attachments = given;
  std::vector<std::string> extra_warnings;
  if (extras) {
    // extras is emptied before the call, so a later Save on this job does not gather the same
    // files again.
    auto more = std::exchange(extras, nullptr)(extra_warnings);
    for (auto& a : more) attachments.push_back(std::move(a));
  }
  Store fallback("", "", {});
  Store& st = store ? *store : fallback;
  // One moment for both the day folder and the folder name, so they cannot disagree around
  // midnight.
  base::SysTime t = st.Now();
  std::vector<std::string> created;
  auto dir = deviceDir(st, device, log.type, t, &created);
  if (!dir.ok()) {
    RemoveEmpty(created);
    return dir.error();
  }
  // Saves into this day folder that a crash cut short.
  if (auto removed = CleanUnfinished(base::Utf8Path(base::FsPath(*dir).parent_path()), 1); !removed.empty()) {
    // One level is searched, as device folders lie directly in the day folder. The folder just
    // made has no note yet and is passed over.
    Report(Stage::kDownload, -1,
           fmt::format("已清理上次中断的收集留下的 {} 个文件和文件夹（{}）", removed.size(), base::Join(removed, "、")));
  }
  const std::string file = safeFileName(name);
  const std::string path = base::JoinPath(*dir, file);
  const std::string part = path + ".part";
  // What this save may write, for the clean-up after a crash: the folder is
  // ours until its manifest is in place.
  {
    // The first line is the process, the others one name each, as CleanUnfinished reads them. The
    // main file is listed under both names because a crash may come before or after its rename.
    std::string note = fmt::format("pid {}\n{}\n{}\n", base::ProcessId(), file + ".part", file);
    for (const Attachment& a : attachments) note += safeFileName(a.name) + "\n";
    note += "manifest.json.part\n";
    // Written before the first file, so a crash from here on leaves something to clean up by.
    if (base::Error e = base::WriteFileMode(base::JoinPath(*dir, std::string(kUnfinishedMarker)), note, 0644)) {
      RemoveAll(*dir, created);
      return e;
    }
  }

  auto opened = base::OpenFd(part, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0644);
  if (!opened.ok()) {
    RemoveAll(*dir, created);
    return opened.error();
  }
  const int fd = *opened;
  (void)base::ChmodFd(fd, 0644);
  HashingFileWriter w(fd);
  ProgressWriter shown(w, *this);
  base::Error err = write(shown);
  if (base::Error c = base::CloseFd(fd); c && !err) err = c;
  // A driver may succeed without sending a byte; that counts as a failure, and nothing is renamed.
  if (!err && w.size() == 0) err = base::Error::New("设备返回的文件是空的");
  if (!err) err = base::AtomicReplace(part, path);
  if (err) {
    (void)base::RemoveFile(part);
    RemoveAll(*dir, created);
    return err;
  }

  Report(Stage::kVerify, -1, "检查文件完整性");
  // On failure the note goes but the file stays: with the note in place, a later CleanUnfinished
  // would delete the package.
  if (base::Error e = verifyArchive(path)) {
    // Kept on purpose, for a look at what the device sent.
    (void)base::RemoveFile(base::JoinPath(*dir, std::string(kUnfinishedMarker)));
    return base::Errorf("文件已保存到 {}，但校验没有通过：{}", path, e);
  }

  Manifest m;
  m.tool = st.tool();
  m.customer = st.Customer();
  m.batch_id = st.BatchID();
  m.device = device;
  m.log = log;
  m.redaction = redaction;
  m.files.push_back({file, w.size(), w.digest(), "main"});
  // Compared in lower case, since some file systems treat "LOG.ZIP" and "log.zip" as one file and
  // an attachment would overwrite the main file.
  std::set<std::string> seen = {"manifest.json", base::ToLowerASCII(file)};
  for (const Attachment& a : attachments) {
    std::string an = safeFileName(a.name);
    // Of attachments with the same name the first one written wins; empty ones are dropped without
    // a message.
    if (a.data.empty() || seen.contains(base::ToLowerASCII(an))) continue;
    // The name enters seen only after success, so a later attachment of the same name still gets
    // its chance.
    if (base::Error e = base::WriteFileMode(base::JoinPath(*dir, an), a.data, 0644)) {
      Report(Stage::kVerify, -1, "附带文件 " + an + " 没有保存：" + e.Text());
      continue;
    }
    seen.insert(base::ToLowerASCII(an));
    m.files.push_back({an, static_cast<int64_t>(a.data.size()), base::Sha256Hex(a.data), "extra"});
  }
  // Read anew: this is the time the save ended, while the folder name carries the time it began.
  m.collected_at = base::FormatRFC3339(st.Now());
  // The manifest comes before the removal of the note. In the other order a crash in between would
  // leave an incomplete folder that nothing marks as such.
  TRY(writeManifest(*dir, base::MarshalIndent(m.ToJson())));
  (void)base::RemoveFile(base::JoinPath(*dir, std::string(kUnfinishedMarker)));
  return Result{*dir, path, m, "", extra_warnings};
}

base::Error Absent(const base::Error& err) {
  // Keeps the text and carries err as the cause; the mark is the MethodAbsent detail, which
  // IsAbsent looks for instead of comparing texts.
  return base::Error::WithDetail(err.Text(), std::make_shared<MethodAbsent>(), {err});
}

bool IsAbsent(const base::Error& err) { return base::As<MethodAbsent>(err) != nullptr; }

// Vendor "HPE", model "HPE CRAY EX425" and details 序列号 = "X", BMC = "" give "识别为 HPE CRAY
// EX425（序列号 X）". A detail with an empty label shows its value alone.
std::string IdentifiedText(std::string_view vendor, std::string_view model,
                           const std::vector<std::pair<std::string_view, std::string_view>>& details) {
  std::string out = "识别为";
  for (std::string_view part : {vendor, ModelAfterVendor(vendor, model)}) {
    part = base::TrimSpace(part);
    if (!part.empty()) out += fmt::format(" {}", part);
  }
  std::vector<std::string> known;
  for (const auto& [label, value] : details) {
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) known.push_back(label.empty() ? std::string(v) : fmt::format("{} {}", label, v));
  }
  if (!known.empty()) out += "（" + base::Join(known, "，") + "）";
  return out;
}

// The result is a view into model, so the caller's string must outlive it. Case is ignored in the
// comparison.
std::string_view ModelAfterVendor(std::string_view vendor, std::string_view model) {
  vendor = base::TrimSpace(vendor);
  std::string_view m = base::TrimSpace(model);
  // The length test also makes the read of the character after the vendor valid; a model equal to
  // the vendor is returned as it is.
  if (vendor.empty() || m.size() <= vendor.size() || !base::EqualFoldASCII(m.substr(0, vendor.size()), vendor))
    return model;
  // Only a whole word: "HPE CRAY", "Huawei-S5720", not "Dellwood".
  char next = m[vendor.size()];
  if (next != ' ' && next != '-' && next != '_') return model;
  std::string_view rest = base::TrimSpace(m.substr(vendor.size() + 1));
  // "HPE-" has nothing after the separator, so it is kept whole.
  return rest.empty() ? model : rest;
}

std::vector<std::string> CleanUnfinished(const std::string& root, int levels) {
  std::vector<std::string> removed;
  std::error_code ec;
  namespace fs = std::filesystem;
  if (!fs::is_directory(base::FsPath(root), ec)) return removed;
  // The customer, day and device levels.
  std::function<void(const fs::path&, int)> walk = [&](const fs::path& dir, int depth) {
    // Listed first and handled afterwards, because the handling removes folders from the directory
    // being read.
    std::vector<fs::path> subdirs;
    std::error_code e;
    for (auto it = fs::directory_iterator(dir, e); !e && it != fs::directory_iterator(); it.increment(e)) {
      std::error_code e2;
      // Links are left out, so the walk does not follow one to a place outside root.
      if (it->is_directory(e2) && !it->is_symlink(e2)) subdirs.push_back(it->path());
    }
    for (const fs::path& sub : subdirs) {
      const std::string d = base::Utf8Path(sub);
      const std::string marker = base::JoinPath(d, std::string(kUnfinishedMarker));
      auto note = base::ReadFile(marker);
      if (!note.ok()) {
        // No readable note: perhaps a customer or day folder, so look one level deeper while
        // levels allows. A folder with a note is not searched further.
        if (depth < levels) walk(sub, depth + 1);
        continue;
      }
      std::vector<std::string_view> lines = base::Split(*note, '\n');
      int64_t pid = 0;
      // A first line without a usable number leaves pid at 0, and the folder is then left alone.
      if (!lines.empty() && lines[0].starts_with("pid ")) pid = std::atoll(std::string(lines[0].substr(4)).c_str());
      // A save still running, here or in another program.
      if (pid <= 0 || base::ProcessAlive(pid)) continue;
      // Ended between its manifest and the removal of the note: complete.
      if (base::StatPath(base::JoinPath(d, "manifest.json")).ok()) {
        if (!base::RemoveFile(marker)) removed.push_back(marker);
        continue;
      }
      for (size_t i = 1; i < lines.size(); ++i) {
        std::string name(lines[i]);
        // Only plain names of this folder, as the save wrote them.
        if (name.empty() || name != safeFileName(name) || name == "." || name == "..") continue;
        const std::string p = base::JoinPath(d, name);
        auto st = base::StatPath(p);
        // Names the save never got to write are simply missing here; folders are not removed even
        // when named.
        if (!st.ok() || st->is_dir) continue;
        if (!base::RemoveFile(p)) removed.push_back(p);
      }
      // The note goes after the files, so a clean-up that is itself cut short can be taken up
      // again.
      if (!base::RemoveFile(marker)) removed.push_back(marker);
      // Fails when files the note does not name are left, which keeps them and the folder.
      if (!base::RemoveDir(d)) removed.push_back(d);
    }
  };
  walk(base::FsPath(root), 1);
  return removed;
}

}  // namespace kestrov::collect

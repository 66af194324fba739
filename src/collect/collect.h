// What every collection has in common: the driver interface, the job a
// driver receives, progress events, and Save, which turns one downloaded
// package into a result folder with its manifest.json.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "http/http.h"
#include "redfish/client.h"
#include "redfish/resource.h"

namespace kestrov::collect {

inline constexpr std::string_view kManifestSchema = "kestrov.manifest/1";

enum class Stage : int {
  kQueued = 0,
  kProbe,
  kTrigger,
  kGenerating,
  kDownload,
  kVerify,
  kDone,
};
// "排队" … "完成"; "未知" outside the table.
std::string_view StageString(Stage s);

struct Event {
  Stage stage = Stage::kQueued;
  int percent = -1;  // -1: unknown
  std::string message;
  // A byte count of a running transfer, sent about once a second: a console
  // shows these on one updating line.
  bool transfer = false;
};

// "已收到 12.3 MB / 40.0 MB，5.2 MB/s" (the total only when known).
std::string transferText(int64_t received, int64_t total, double bytes_per_second);

struct Controller {
  std::string type;
  std::string firmware;
};

struct Device {
  std::string type, vendor, model, serial, hostname;
  std::string address;  // management address without port
  std::string host_ip, os;
  Controller controller;
};

struct Tool {
  std::string name;
  std::string version;
};

// Where results go. Safe for concurrent use by many jobs.
class Store {
 public:
  Store(std::string dir, std::string customer, Tool tool, std::string batch_id = "",
        std::function<base::SysTime()> now = nullptr)
      : dir_(std::move(dir)), customer_(std::move(customer)), tool_(std::move(tool)),
        now_(std::move(now)), batch_id_(std::move(batch_id)) {}

  const std::string& Dir() const { return dir_; }
  const std::string& Customer() const { return customer_; }
  const Tool& tool() const { return tool_; }
  base::SysTime Now() const;
  // The batch id, made (a random UUID) on first use when none was given.
  std::string BatchID();

 private:
  const std::string dir_;
  const std::string customer_;
  const Tool tool_;
  const std::function<base::SysTime()> now_;
  std::mutex mu_;
  std::string batch_id_;  // guarded by mu_
};

struct Attachment {
  std::string name;
  std::string data;
};

struct Redaction {
  bool applied = false;
  std::vector<std::string> rules;
};

struct LogRange {
  std::string from, to;
};

struct Log {
  std::string type;    // "dell.idrac.tsr"
  std::string method;  // "redfish-oem"
  LogRange range;
};

struct FileEntry {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string role;  // "main" or "extra"
};

struct Manifest {
  std::string schema = std::string(kManifestSchema);
  Tool tool;
  std::string collected_at;
  std::string customer;
  std::string batch_id;
  Device device;
  Log log;
  std::vector<FileEntry> files;
  Redaction redaction;

  base::OrderedJson ToJson() const;
};

struct Result {
  std::string dir;
  std::string path;
  Manifest manifest;
  std::string ssh_host_key;
  std::vector<std::string> warnings;
};

struct Job;

// Marks a driver's error that says its brand's own method is not offered
// at all by this BMC (no such service or action), so that the standard
// Redfish collection can stand in. Same text and kind as err.
struct MethodAbsent final : base::ErrorDetail {};
base::Error Absent(const base::Error& err);
bool IsAbsent(const base::Error& err);

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<Result> Collect(const base::Context& ctx, Job& job) = 0;
  virtual std::string Name() const = 0;
};

using WriteFunc = std::function<base::Error(base::Writer& w)>;

struct Job {
  Device device;
  redfish::Client* redfish = nullptr;  // logged in; not owned
  std::optional<redfish::Resource> manager;
  std::optional<redfish::Resource> system;
  std::string base_url;
  std::shared_ptr<http::Transport> http_client;
  std::string user_agent;
  std::string user, password;
  bool accept_eula = false;
  Store* store = nullptr;  // not owned
  std::function<void(const Event&)> progress;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  Redaction redaction;
  // Files gathered beside the driver's work (the evidence snapshot), added
  // by the save to its own attachments with warnings about them; called
  // once, by the first save.
  std::function<std::vector<Attachment>(std::vector<std::string>& warnings)> extras;

  void Report(Stage stage, int percent, std::string message) const;
  void Report(const Event& e) const;
  base::SysTime Now() const;
  base::Error Wait(const base::Context& ctx, base::Duration d) const;

  // Creates the device folder, writes the main file through write (as
  // "<name>.part", renamed when complete), checks the archive, stores the
  // attachments and writes manifest.json.
  base::Result<Result> Save(const Log& log, std::string_view name, const WriteFunc& write,
                            const std::vector<Attachment>& attachments = {});
};

// A folder-name part: white space dropped, unsafe characters and "_" made
// "-", at most max characters, ".", " " and "-" trimmed at both ends, and a
// Windows device name ("CON", "nul.txt") made an ordinary one ("CON-").
std::string safePart(std::string_view text, size_t max);
// The last part of a name with unsafe characters made "-"; "log.bin" for an
// empty name or "manifest.json"; Windows device names as in safePart.
std::string safeFileName(std::string_view name);
// Creates and returns a new device folder for a collection at t; the
// customer and day folders it had to make are added to created.
base::Result<std::string> deviceDir(const Store& store, const Device& device, std::string_view log_type,
                                    base::SysTime t, std::vector<std::string>* created = nullptr);
// Checks a saved archive by its name (zip, tar, tar.gz/tgz, gz) or, for
// other names, by its first bytes.
base::Error verifyArchive(const std::string& path);

// The note a save keeps in its device folder until manifest.json is in
// place: the saving process and the names it may write.
inline constexpr std::string_view kUnfinishedMarker = ".kestrov-unfinished";

// Removes what saves that never finished left under root (a crash, a kill):
// in each device folder with the note of a process no longer running, the
// files the note names and the note, then the folder when it is empty.
// Nothing else is touched. levels: how deep below root device folders are
// looked for (customer, day, device: 3). Returns the paths removed.
std::vector<std::string> CleanUnfinished(const std::string& root, int levels = 3);

// The model without the vendor's name where it begins with it ("HPE CRAY
// EX425" of HPE: "CRAY EX425"), for texts and names that show both.
std::string_view ModelAfterVendor(std::string_view vendor, std::string_view model);

// "识别为 Huawei RH2288 V3（序列号 X，BMC 固件 3.12）" with what is not known
// left out: an empty model or serial adds no blank, empty details no brackets.
// A model that begins with the vendor's name does not repeat it.
std::string IdentifiedText(std::string_view vendor, std::string_view model,
                           const std::vector<std::pair<std::string_view, std::string_view>>& details);

}  // namespace kestrov::collect

// Synology NAS inspection over SSH: a fixed, read-only set of evidence
// commands (identity, account rights, capacity and load, RAID, disk health
// and SMART, recent logs, an optional /var/log archive) gathered into
// inspection.json and saved as one zip with its manifest. Nothing on the
// NAS is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "collect/collect.h"
#include "sshx/client.h"
#include "sshx/record.h"

namespace kestrov::synology {

inline constexpr std::string_view kSchema = "kestrov.synology.inspection/1";
inline constexpr std::string_view kLogType = "synology.dsm.inspection";
inline constexpr std::string_view kFileName = "synology-inspection.zip";
inline constexpr std::string_view kArchiveName = "var-log.tar.gz";
inline constexpr int kLogLines = 500;
inline constexpr int64_t kTextBudget = 33554432;      // evidence text in total
inline constexpr int64_t kStdoutLimit = 2097152;      // per command
inline constexpr int64_t kStderrLimit = 8192;         // per command
inline constexpr size_t kMaxDisks = 64;
inline constexpr int64_t kArchiveLimit = 67108864;    // compressed log archive
inline constexpr int64_t kArchiveEntries = 10000;
inline constexpr int64_t kArchiveContent = 536870912; // decompressed

// What the inspection needs of an SSH connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual base::Error Close() = 0;
  // The presented host key's fingerprint, "SHA256:…".
  virtual std::string HostKey() const = 0;
  // As sshx::Client::Run.
  virtual base::Result<int> Run(const base::Context& ctx, std::string_view command, base::Reader* in,
                                base::Writer* out, base::Writer* err) = 0;
};
using DialFunc =
    std::function<base::Result<std::unique_ptr<Connection>>(const base::Context&, const sshx::Config&)>;
// sshx::Dial behind the Connection interface.
base::Result<std::unique_ptr<Connection>> DialSSH(const base::Context& ctx, const sshx::Config& config);

struct Request {
  std::string address;  // as typed, with or without port
  std::string user, password;
  std::string host_key;  // pinned fingerprint, may be empty
  std::string key;       // private key text, may be empty
  collect::Store* store = nullptr;  // required by Collect
  std::function<void(const collect::Event&)> progress;
  std::shared_ptr<sshx::Recorder> recorder;  // switched to metadata only
  base::Duration command_timeout{0};         // 30 s when zero or negative
  bool skip_archive = false;
  DialFunc dial;  // none: DialSSH
};

struct Identity {
  std::string vendor = "Synology";
  std::string model, serial, hostname, dsm_version;
  std::string host_key;  // never written to inspection.json
  base::OrderedJson ToJson() const;
};

struct Evidence {
  std::string id, category, target, source, command;
  std::string status = "ok";  // "ok", "empty", "failed", "truncated", "skipped"
  int exit = -1;
  std::string stdout_text, stderr_text, error;
  bool truncated = false;
  std::string artifact;
  base::OrderedJson ToJson() const;
};

struct Snapshot {
  std::string started_at, finished_at;
  Identity device;
  std::string status = "complete";
  std::vector<std::string> disks;
  std::vector<Evidence> evidence;
  base::OrderedJson ToJson() const;
};

base::Result<Identity> Identify(const base::Context& ctx, const Request& req);
base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req);

// Disk device paths named in synodisk or /proc/partitions output, in order
// of first appearance, without duplicates or partitions.
std::vector<std::string> DiskList(std::string_view output);
// "7.2.1-69057-Update5" from the text of /etc.defaults/VERSION; "" when it
// names no product version.
std::string DSMVersion(std::string_view version_file);
// Whether smartctl output carries SMART data.
bool SmartOutput(std::string_view text);
// The last n lines of text, each ended by a line feed.
std::string LastLines(std::string_view text, size_t n);

// Passes output on, except a first line that is exactly the marker an
// elevated command prints once sudo has really run.
class MarkerFilter final : public base::Writer {
 public:
  static constexpr std::string_view kMarker = "KESTROV_SUDO_OK\n";
  explicit MarkerFilter(base::Writer& next) : next_(next) {}
  base::Error Write(std::string_view data) override;
  // Passes on what is still held when the output ended undecided.
  base::Error Flush();
  bool seen() const { return seen_; }

 private:
  base::Writer& next_;
  std::string held_;
  bool decided_ = false;
  bool seen_ = false;
};

// Checks a gzip-compressed tar archive against the inspection's limits.
struct ArchiveLimits {
  int64_t entries = kArchiveEntries;
  int64_t content = kArchiveContent;
};
base::Error CheckArchive(const std::string& path, ArchiveLimits limits = {});

}  // namespace kestrov::synology

// The evidence snapshot of a Redfish service: the service root, systems,
// managers and chassis with their inventory and every log service's
// entries, read page by page as the BMC returned them, in one zip with an
// index of what was read, what failed and what a limit cut.
//
// The walk follows "@odata.id" links and next-page links under /redfish/v1
// of the same host only, never an action, never the session store or schema
// files. Message registries are read only where log entries give a
// MessageId without its text, and only the registries those name. A few
// requests are in flight at once over the client's one session; the
// client's retry and back-off rules apply to each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "redfish/client.h"

namespace kestrov::standard {

// Requests in flight to one BMC at most.
inline constexpr int kInFlight = 3;

inline constexpr std::string_view kIndexName = "snapshot.json";
inline constexpr std::string_view kIndexSchema = "kestrov.redfish-snapshot/1";

struct Limits {
  int resources = 5000;          // documents read, pages included
  int entries_per_log = 10000;   // log entries of one log service
  int64_t bytes = 256ll << 20;   // bytes of the documents read
};

struct SnapshotOptions {
  Limits limits;
  int in_flight = kInFlight;
  // Texts that never reach the archive (the password, the session token):
  // replaced wherever a document holds them.
  std::vector<std::string> secrets;
  // Called on the caller's thread about once a second while the walk runs.
  std::function<void(int resources, int entries)> progress;
  std::function<base::SysTime()> now;
};

// A log service as read, for the diagnostic-data action.
struct LogService {
  std::string path;
  base::Json doc;
};

struct Snapshot {
  std::string zip;
  int resources = 0;  // documents stored
  int entries = 0;    // log entries read
  int64_t bytes = 0;
  int failed = 0;     // documents that could not be read
  // One text per limit that cut the walk short, for the user.
  std::vector<std::string> cut;
  std::vector<LogService> log_services;  // by path
  std::string managers, systems;         // the root's collections
};

// Walks the service the client is logged in to. Fails only when the walk
// was cancelled or not one document could be read.
base::Result<Snapshot> Take(const base::Context& ctx, redfish::Client& c, const SnapshotOptions& options);

// The archive entry of a document: "/redfish/v1/Systems/1" →
// "redfish/v1/Systems/1/index.json"; later pages of a collection
// "index.page-2.json"; a path with a query "index.q-<query>.json". Every
// segment is kept to characters any file system takes (others as %XX), and
// "." and ".." never appear as one.
std::string EntryName(std::string_view path, int page);

// What to do with a link found in a document: the path to read, or why it
// is not read ("other-host", "outside", "action", "excluded").
struct LinkCheck {
  std::string path;
  std::string skip;
};
// base_url: the BMC's "https://host[:port]"; a link naming another host or
// port is not read.
LinkCheck CheckLink(std::string_view link, std::string_view base_url);

}  // namespace kestrov::standard

/*
 * Crawls a Redfish service from its root with a pool of threads, storing the documents it reads,
 * with secrets masked, in a zip together with an index. Run queues the root and starts the
 * workers; Worker takes the best-ranked item, Fetch reads it through Read, and the links it holds
 * go back through Offer, CheckLink and Queue. The walk ends when nothing is queued and no fetch is
 * running, or when a limit or cancellation stops it. One mutex guards the walk's state and a
 * second the zip. Only after the workers have joined are message registries read and the index
 * written.
 */
#include "collect/standard/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "base/zipwriter.h"
#include "http/http.h"
#include "redfish/errors.h"

namespace kestrov::standard {

namespace {

constexpr std::string_view kRoot = "/redfish/v1";
constexpr std::string_view kMask = "******";
// Index lists that could grow with a misbehaving service stop here.
constexpr size_t kMaxListed = 500;

std::string DefaultPort(std::string_view scheme) { return base::EqualFoldASCII(scheme, "http") ? "80" : "443"; }

// Whether a path is prefix or below it, ignoring case.
bool Under(std::string_view path, std::string_view prefix) {
  // The character after the prefix must be a slash, so "/redfish/v1/Chassis/1" is under
  // "/redfish/v1/Chassis" but "/redfish/v1/ChassisX" is not.
  if (path.size() < prefix.size() || !base::EqualFoldASCII(path.substr(0, prefix.size()), prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Encoded dots count as dots in either case, so ".%2E" becomes ".." and matches, while "..." or
// "a.b" does not.
bool DotSegment(std::string_view seg) {
  std::string s = base::ToLowerASCII(seg);
  s = base::ReplaceAll(s, "%2e", ".");
  return s == "." || s == "..";
}

// Members whose text values are secrets wherever they appear.
bool SecretMember(std::string_view name) {
  // The listed words match anywhere in the name, but "token" only at its end: "SessionToken" is
  // secret and "TokenExpiry" is not. MaskMembers asks this for string values only, so a number
  // such as "MinPasswordLength" keeps its value.
  std::string n = base::ToLowerASCII(name);
  for (std::string_view s : {"password", "passphrase", "secret", "privatekey", "communitystring", "authenticationkey",
                             "encryptionkey"}) {
    if (n.find(s) != std::string::npos) return true;
  }
  return n == "token" || n.ends_with("token");
}

// Replaces secret member values in place; the members replaced go to out.
void MaskMembers(base::OrderedJson& j, const std::string& where, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_string() && SecretMember(it.key())) {
        const std::string& v = it->get_ref<const std::string&>();
        // Empty values and values made up only of asterisks are left alone and not reported. That
        // covers text Mask has just replaced, so a document with nothing else to hide is not
        // rewritten.
        if (!v.empty() && v.find_first_not_of('*') != std::string::npos) {
          *it = std::string(kMask);
          out.push_back(where + "/" + it.key());
        }
        continue;
      }
      MaskMembers(*it, where + "/" + it.key(), out);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) MaskMembers(j[i], fmt::format("{}/{}", where, i), out);
  }
}

// Every "@odata.id" anywhere in a document, and its next-page links.
void Links(const base::Json& j, bool top, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (it->is_string()) {
        // The top-level "@odata.id" names the document being read, so it is no link to follow.
        // Next-page links count at every depth, the top included.
        if ((k == "@odata.id" && !top) || k == "@odata.nextLink" || k == "Members@odata.nextLink")
          out.push_back(it->get<std::string>());
        continue;
      }
      Links(*it, false, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) Links(v, false, out);
  }
}

std::string TypeOf(const base::Json& doc) { return base::StringOr(doc, "@odata.type"); }

bool IsLogService(const base::Json& doc) {
  std::string t = TypeOf(doc);
  return t.find("#LogService.") != std::string::npos && t.find("Collection") == std::string::npos;
}

bool IsEntryCollection(const base::Json& doc) { return TypeOf(doc).find("LogEntryCollection") != std::string::npos; }

// A member given as a bare link rather than the entry itself.
bool BareMember(const base::Json& m) {
  // An entry given in full has further members and is counted where it stands; a bare one costs a
  // request of its own. An empty object is not bare, since it has no link to follow.
  if (!m.is_object()) return false;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it.key() != "@odata.id" && it.key() != "@odata.type") return false;
  }
  return m.contains("@odata.id");
}

// One unit of work. An empty log means an ordinary resource; a log without entry means a page of
// that log; a log with entry means a single entry. Rank and Fetch both choose their branch by this
// combination.
struct Item {
  std::string path;
  int page = 1;
  std::string log;     // the entries collection this page or entry belongs to
  bool entry = false;  // one entry given as a bare link
};

struct LogInfo {
  std::string service;
  std::string entries;
  int read = 0;
  int pages = 0;
  std::optional<int64_t> count;  // Members@odata.count of the first page
  int queued = 0;                // bare members queued
  bool cut = false;
  std::string error;
};

struct ResourceRecord {
  std::string file;
  int status = 0;
  // Size of the body as received, before masking, so it can differ from the size of the stored
  // file.
  int64_t bytes = 0;
};

struct FailedRecord {
  int status = 0;
  std::string error;
};

// Holds references to the context, client and options, which must outlive it. Queue, Stop and Rank
// expect mu_ to be held by the caller, while Mask and Read take it themselves and would deadlock
// if called with it held.
class Walk {
 public:
  Walk(const base::Context& ctx, redfish::Client& c, const SnapshotOptions& o)
      : ctx_(ctx), c_(c), o_(o), zip_(zip_out_, 6) {}

  base::Result<Snapshot> Run();

 private:
  void Worker();
  // Reads one document of the walk and follows what it links to; called
  // without the lock.
  void Fetch(const Item& item);
  // Reads one document into the archive, masked, and counts it: the
  // document as parsed (an error when it is no JSON), or nothing when it
  // could not be read (recorded as failed, in its log too). Called without
  // the lock.
  std::optional<base::Result<base::Json>> Read(const std::string& path, int page, const std::string& log);
  // Queues a link found in from; the lock is held.
  void Offer(const std::string& link, const std::string& from, const std::string& log, bool entry, int page);
  void Queue(Item item);
  void Stop(std::string why);
  int Rank(const Item& item) const;
  std::string Mask(std::string body, const std::string& path, bool json);
  // The registry an entry that gives only a MessageId names; the lock is
  // held.
  void NoteRegistry(const base::Json& entry);
  // Reads the message registries the log entries need, after the walk.
  void Registries();
  // Reads one document outside the walk (a registry) into the archive; the
  // document, or nothing when it could not be read.
  std::optional<base::Json> FetchOne(const std::string& path);
  // Whether anything known is unread; the lock is held.
  bool Pending() const {
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q.empty(); });
  }
  base::OrderedJson Index() const;

  const base::Context& ctx_;
  redfish::Client& c_;
  const SnapshotOptions& o_;
  std::string started_at_;

  std::mutex zip_mu_;
  // Declared before zip_, because members are built in declaration order and zip_ is constructed
  // on top of it.
  base::StringWriter zip_out_;
  base::ZipWriter zip_;  // guarded by zip_mu_
  base::Error zip_err_;  // guarded by zip_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  // What is known and unread, by rank (Rank): a log's next page, a log's
  // first page, the inventory, the rest.
  std::array<std::deque<Item>, 4> queues_;
  // Paths ever queued, query included. Nothing is removed, so the walk requests each path at most
  // once and link cycles end.
  std::set<std::string> seen_;
  // Fetches now running. An empty queue alone does not end the walk, since a running fetch may
  // still add links.
  int active_ = 0;
  // Items taken from the queues, failed reads included. The resource limit is held against this
  // and not against stored_; registry documents read after the walk do not count.
  int requested_ = 0;
  int stored_ = 0;
  int entries_ = 0;
  int64_t bytes_ = 0;
  bool stopped_ = false;
  std::vector<std::string> cut_texts_;
  std::vector<base::OrderedJson> cut_;
  std::map<std::string, ResourceRecord> resources_;
  std::map<std::string, FailedRecord> failed_;
  std::map<std::string, std::pair<std::string, std::string>> skipped_;  // link → (reason, first found in)
  std::vector<std::string> redacted_;
  std::map<std::string, LogInfo> logs_;  // by entries collection
  std::map<std::string, base::Json> services_;
  std::set<std::string> registries_;        // registry names entries need (lower case)
  std::vector<std::string> registry_docs_;  // the registry documents read
  std::string managers_ = "/redfish/v1/Managers", systems_ = "/redfish/v1/Systems";
};

int Walk::Rank(const Item& item) const {
  // A log's pages come one after another, each waiting for the one before:
  // its next page goes first, so the chain never waits behind the queue,
  // and a log's first page next, so that chains start as soon as their log
  // is found and run beside the rest of the walk in the other slots. Then
  // the inventory, then the rest.
  if (!item.log.empty() && !item.entry) return item.page > 1 ? 0 : 1;
  if (item.path == kRoot) return 2;
  if (!item.entry) {
    for (const std::string& p : {managers_, systems_, std::string("/redfish/v1/Chassis"),
                                 std::string("/redfish/v1/UpdateService")}) {
      if (Under(item.path, p)) return 2;
    }
  }
  return 3;
}

void Walk::Queue(Item item) {
  // The first offer of a path wins: a later one with another page or log is dropped. Callers that
  // know the log must therefore offer the link before any plain offer of it.
  if (!seen_.insert(item.path).second) return;
  // The rank is fixed here. A later change of managers_ or systems_ does not move items already
  // queued.
  queues_[Rank(item)].push_back(std::move(item));
  cv_.notify_one();
}

void Walk::Offer(const std::string& link, const std::string& from, const std::string& log, bool entry, int page) {
  LinkCheck check = CheckLink(link, c_.BaseURL());
  if (!check.skip.empty()) {
    // Keyed by the link as written, and emplace keeps the first document it was found in. Once 500
    // links are listed, further ones are refused just the same but not recorded.
    if (skipped_.size() < kMaxListed) skipped_.emplace(link, std::make_pair(check.skip, from));
    return;
  }
  Queue({check.path, page, log, entry});
}

void Walk::Stop(std::string why) {
  // Only the first reason is kept, though several workers may reach a limit together. The queues
  // are left as they are, so that Run can list what was not read.
  if (stopped_) return;
  stopped_ = true;
  cut_texts_.push_back(std::move(why));
  cv_.notify_all();
}

std::string Walk::Mask(std::string body, const std::string& path, bool json) {
  // Two passes: the known secrets are replaced as plain text, then values are masked by member
  // name. The first also works on bodies that are not JSON.
  for (const std::string& s : o_.secrets) {
    // Shorter texts turn up by chance in any document.
    if (s.size() < 4 || body.find(s) == std::string::npos) continue;
    body = base::ReplaceAll(body, s, kMask);
    std::lock_guard lock(mu_);
    redacted_.push_back(path);
  }
  if (!json) return body;
  auto doc = base::ParseOrderedJson(body);
  if (!doc.ok()) return body;
  std::vector<std::string> masked;
  MaskMembers(*doc, "", masked);
  if (masked.empty()) return body;
  std::lock_guard lock(mu_);
  // The masked member is appended as a path inside the document, for example
  // "/redfish/v1/Managers/1#/Oem/Password".
  for (const auto& m : masked) redacted_.push_back(path + "#" + m);
  // The document is written out anew only when a member was masked; otherwise the text goes into
  // the archive with its own layout. The ordered parse keeps the members in their order here.
  return base::MarshalIndent(*doc);
}

std::optional<base::Result<base::Json>> Walk::Read(const std::string& path, int page, const std::string& log) {
  redfish::Reply r = c_.Get(ctx_, path);
  // A request broken off by cancellation says nothing about the resource, so it is not recorded as
  // failed.
  if (ctx_.Done()) return std::nullopt;
  const bool ok = !r.error && r.response.status_code >= 200 && r.response.status_code < 300;
  if (!ok) {
    std::lock_guard lock(mu_);
    std::string why = r.error ? r.error.Text() : fmt::format("HTTP {}", r.response.status_code);
    failed_[path] = {r.response.status_code, why};
    if (!log.empty()) {
      // The first error of a log is kept; later failures of its pages or entries do not overwrite
      // it.
      if (auto it = logs_.find(log); it != logs_.end() && it->second.error.empty()) it->second.error = why;
    }
    return std::nullopt;
  }
  // Parsed before masking, so the walk follows the links as the service gave them while the
  // archive gets the masked text. The size must also be taken before the body is moved into Mask.
  auto parsed = base::ParseJson(r.response.body);
  const int64_t size = static_cast<int64_t>(r.response.body.size());
  std::string body = Mask(std::move(r.response.body), path, parsed.ok());
  const std::string file = EntryName(path, page);
  {
    std::lock_guard zl(zip_mu_);
    // The first archive error sticks and later documents are no longer added. The walk goes on,
    // and Run returns the error at the end. This lock is released before mu_ is taken, so
    // compressing does not hold up the queue.
    if (!zip_err_) zip_err_ = zip_.Add(file, body);
  }
  std::lock_guard lock(mu_);
  ++stored_;
  bytes_ += size;
  resources_[path] = {file, r.response.status_code, size};
  return parsed;
}

void Walk::Fetch(const Item& item) {
  auto read = Read(item.path, item.page, item.log);
  if (!read) return;
  const base::Result<base::Json>& parsed = *read;
  std::lock_guard lock(mu_);
  // A body that is not JSON is stored but has no links to follow. It still counts towards the byte
  // limit checked at the end.
  if (parsed.ok()) {
    const base::Json& doc = *parsed;
    // The root is the only item queued at the start, so these paths are set before any other link
    // is ranked.
    if (item.path == kRoot) {
      if (std::string m = redfish::ODataIDOf(doc, "Managers"); !m.empty()) managers_ = redfish::pathOf(m);
      if (std::string s = redfish::ODataIDOf(doc, "Systems"); !s.empty()) systems_ = redfish::pathOf(s);
    }
    if (item.entry) {
      if (auto it = logs_.find(item.log); it != logs_.end()) ++it->second.read, ++entries_;
      NoteRegistry(doc);
    } else if (!item.log.empty() || IsEntryCollection(doc)) {
      // A page of log entries: the entries it holds, bare links to the
      // others, and the next page while the log's limit allows.
      const std::string log = item.log.empty() ? item.path : item.log;
      LogInfo& info = logs_[log];
      if (info.entries.empty()) info.entries = log;
      ++info.pages;
      if (item.page == 1) info.count = base::IntMember(doc, "Members@odata.count");
      if (const base::Json* members = base::ArrayMember(doc, "Members")) {
        for (const auto& m : *members) {
          if (BareMember(m)) {
            // Only bare members are held to the limit here, as each costs a request. Entries given
            // in full have already arrived and are all counted: with a limit of 3, a page of 5
            // full entries gives read = 5, and only a next page is then refused.
            if (info.read + info.queued >= o_.limits.entries_per_log) {
              info.cut = true;
              continue;
            }
            ++info.queued;
            // A link that is not text is offered as an empty string, which CheckLink refuses as
            // "outside", so it appears among the skipped links.
            Offer(m["@odata.id"].is_string() ? m["@odata.id"].get<std::string>() : "", item.path, log, true, 1);
          } else {
            ++info.read;
            NoteRegistry(m);
            ++entries_;
          }
        }
      }
      std::string next = base::StringOr(doc, "Members@odata.nextLink", base::StringOr(doc, "@odata.nextLink"));
      if (!next.empty()) {
        // Reaching the limit marks the log as cut only if there is a next page; a log that ends
        // exactly at the limit counts as whole.
        if (info.read + info.queued >= o_.limits.entries_per_log) {
          info.cut = true;
        } else {
          Offer(next, item.path, log, false, item.page + 1);
        }
      }
    } else {
      if (IsLogService(doc)) {
        services_[item.path] = doc;
        if (std::string e = redfish::ODataIDOf(doc, "Entries"); !e.empty()) {
          LinkCheck check = CheckLink(e, c_.BaseURL());
          if (check.skip.empty()) {
            // The record is made before the entries are requested, so that Read finds it and can
            // note the error if the first page fails.
            LogInfo& info = logs_[check.path];
            info.service = item.path;
            info.entries = check.path;
          }
          // Must come before the general links below, which contain this same link without a log.
          // Queued that way first, it would get a lower rank. A refused link is offered too, so
          // that it is recorded as skipped.
          Offer(e, item.path, check.path, false, 1);
        }
      }
      std::vector<std::string> links;
      Links(doc, true, links);
      std::string next = base::StringOr(doc, "Members@odata.nextLink", base::StringOr(doc, "@odata.nextLink"));
      // Only the next-page link gets a higher page number, which EntryName turns into the file
      // name: from page 1 it is stored as "index.page-2.json". Other links start at page 1.
      for (const std::string& l : links) Offer(l, item.path, "", false, !next.empty() && l == next ? item.page + 1 : 1);
    }
  }
  // Checked after the document is counted, so the total can pass the limit by the last document
  // and by those other workers are still reading. The shift turns bytes into MiB: 67108864 >> 20
  // is 64.
  if (bytes_ >= o_.limits.bytes)
    Stop(fmt::format("读取的数据达到 {} MiB 上限", o_.limits.bytes >> 20));
}

void Walk::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Nothing here signals cv_ when the context is cancelled, so the timeout makes an idle worker
    // look again every 200 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return ctx_.Done() || stopped_ || Pending() || active_ == 0;
    });
    if (ctx_.Done() || stopped_) break;
    if (!Pending()) {
      if (active_ == 0) break;
      continue;
    }
    // Checked before an item is taken, so the limit is reported only when something is left to
    // read, and that item stays queued for the list of unread paths.
    if (requested_ >= o_.limits.resources) {
      Stop(fmt::format("读取的资源达到 {} 个上限", o_.limits.resources));
      break;
    }
    std::deque<Item>& q = *std::find_if(queues_.begin(), queues_.end(), [](const auto& d) { return !d.empty(); });
    Item item = std::move(q.front());
    q.pop_front();
    ++requested_;
    // Raised before the lock is released; otherwise another worker could see an empty queue with
    // nothing active and leave too early.
    ++active_;
    lock.unlock();
    Fetch(item);
    lock.lock();
    --active_;
    // Wakes every waiter, since the last fetch to finish may have ended the walk without queuing
    // anything.
    cv_.notify_all();
  }
  cv_.notify_all();
}

void Walk::NoteRegistry(const base::Json& entry) {
  // An entry with its own Message can be read as it is. For the rest, the registry name is the
  // MessageId up to its first dot, in lower case: "Reg.1.0.Failed" gives "reg". An id without a
  // dot is taken whole.
  if (!entry.is_object() || base::Member(entry, "Message")) return;
  std::string id = base::StringOr(entry, "MessageId");
  if (id.empty() || registries_.size() >= 32) return;
  registries_.insert(base::ToLowerASCII(id.substr(0, id.find('.'))));
}

std::optional<base::Json> Walk::FetchOne(const std::string& path) {
  // Goes past Queue and CheckLink, which would refuse these paths as excluded. The document is
  // stored, masked and counted like the others, and listed as a registry even if it is not JSON.
  auto read = Read(path, 1, "");
  if (!read) return std::nullopt;
  std::lock_guard lock(mu_);
  registry_docs_.push_back(path);
  if (!read->ok()) return std::nullopt;
  return std::move(**read);
}

// The registries are left out of the walk (they are large and the same on
// every BMC of a kind); only those whose messages an entry gives by id
// alone are read, so that the entry can be read as text.
void Walk::Registries() {
  {
    std::lock_guard lock(mu_);
    // When a limit has stopped the walk, no registries are read on top of it.
    if (registries_.empty() || stopped_) return;
  }
  const std::string root = std::string(kRoot) + "/Registries";
  auto list = FetchOne(root);
  if (!list) return;
  const base::Json* members = base::ArrayMember(*list, "Members");
  if (!members) return;
  int read = 0;
  for (const base::Json& m : *members) {
    if (read >= 32 || ctx_.Done()) break;
    std::string link = base::StringOr(m, "@odata.id");
    std::string path = redfish::pathOf(link);
    if (!Under(path, root)) continue;
    std::string name = base::ToLowerASCII(path.substr(path.rfind('/') + 1));
    // Cut the same way as in NoteRegistry, so that the two names compare: ".../Registries/Reg.1.0"
    // also gives "reg".
    name = name.substr(0, name.find('.'));
    {
      std::lock_guard lock(mu_);
      if (!registries_.contains(name)) continue;
    }
    ++read;
    auto file = FetchOne(path);
    if (!file) continue;
    const base::Json* locations = base::ArrayMember(*file, "Location");
    if (!locations) continue;
    for (const base::Json& loc : *locations) {
      // The registry itself where the BMC keeps it; a publication address
      // elsewhere is never fetched.
      std::string uri = base::StringOr(loc, "Uri");
      if (uri.empty()) continue;
      LinkCheck check = CheckLink(uri, c_.BaseURL());
      std::string target = check.path;
      // CheckLink refuses everything below Registries as "excluded". That one reason is overridden
      // here, while links to other hosts or outside the service keep an empty target and the next
      // location is tried.
      if (check.skip == "excluded" && Under(redfish::pathOf(uri), root)) target = redfish::pathOf(uri);
      if (target.empty()) continue;
      (void)FetchOne(target);
      break;
    }
  }
}

// The caller holds mu_. Run calls this last, once cut_ and cut_texts_ are filled, as the index
// reports both.
base::OrderedJson Walk::Index() const {
  base::OrderedJson j;
  j["schema"] = kIndexSchema;
  j["started_at"] = started_at_;
  j["finished_at"] = base::FormatRFC3339(o_.now ? o_.now() : std::chrono::system_clock::now());
  j["in_flight"] = o_.in_flight;
  j["limits"] = {{"resources", o_.limits.resources},
                 {"entries_per_log", o_.limits.entries_per_log},
                 {"bytes", o_.limits.bytes}};
  // Tells only whether a limit cut something off. Failed and skipped resources do not make it
  // false; they have their own lists.
  j["complete"] = cut_texts_.empty() && std::none_of(logs_.begin(), logs_.end(), [](const auto& l) {
                    return l.second.cut;
                  });
  j["totals"] = {{"resources", stored_},
                 {"log_entries", entries_},
                 {"bytes", bytes_},
                 {"failed", failed_.size()},
                 {"skipped", skipped_.size()}};
  base::OrderedJson resources = base::OrderedJson::array();
  for (const auto& [path, r] : resources_)
    resources.push_back({{"path", path}, {"file", r.file}, {"status", r.status}, {"bytes", r.bytes}});
  j["resources"] = std::move(resources);
  base::OrderedJson logs = base::OrderedJson::array();
  for (const auto& [entries, l] : logs_) {
    base::OrderedJson e;
    e["service"] = l.service;
    e["entries"] = l.entries;
    e["read"] = l.read;
    e["pages"] = l.pages;
    if (l.count) e["count"] = *l.count;
    e["cut"] = l.cut;
    if (l.cut) e["cut_by"] = "entries_per_log";
    if (!l.error.empty()) e["error"] = l.error;
    logs.push_back(std::move(e));
  }
  j["logs"] = std::move(logs);
  base::OrderedJson failed = base::OrderedJson::array();
  for (const auto& [path, f] : failed_) {
    base::OrderedJson e;
    e["path"] = path;
    if (f.status) e["status"] = f.status;
    e["error"] = f.error;
    failed.push_back(std::move(e));
  }
  j["failed"] = std::move(failed);
  base::OrderedJson cut = base::OrderedJson::array();
  for (const auto& c : cut_) cut.push_back(c);
  j["cut"] = std::move(cut);
  base::OrderedJson skipped = base::OrderedJson::array();
  for (const auto& [link, why] : skipped_) skipped.push_back({{"link", link}, {"reason", why.first}, {"from", why.second}});
  j["skipped"] = std::move(skipped);
  j["redacted"] = redacted_;
  if (!registry_docs_.empty()) j["registries"] = registry_docs_;
  return j;
}

base::Result<Snapshot> Walk::Run() {
  started_at_ = base::FormatRFC3339(o_.now ? o_.now() : std::chrono::system_clock::now());
  {
    std::lock_guard lock(mu_);
    Queue({std::string(kRoot)});
  }
  const int n = std::max(1, o_.in_flight);
  std::vector<std::jthread> workers;
  for (int i = 0; i < n; ++i) workers.emplace_back([this] { Worker(); });
  // Progress from this thread while the workers read.
  std::pair<int, int> shown{-1, -1};
  auto last = std::chrono::steady_clock::now();
  auto report = [&] {
    std::pair<int, int> now;
    {
      std::lock_guard lock(mu_);
      now = {stored_, entries_};
    }
    // Called without the lock, so a slow callback does not hold up the workers. It is called only
    // when the numbers have changed.
    if (now != shown && o_.progress) o_.progress(now.first, now.second);
    shown = now;
    last = std::chrono::steady_clock::now();
  };
  for (;;) {
    bool done;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(250));
      done = ctx_.Done() || stopped_ || (active_ == 0 && !Pending());
    }
    if (done) break;
    if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) report();
  }
  // After this no worker touches the shared state or the client, so the registries are read by
  // this thread alone.
  for (auto& w : workers) w.join();
  if (base::Error e = ctx_.Err()) return e;
  Registries();
  if (base::Error e = ctx_.Err()) return e;

  std::lock_guard lock(mu_);
  if (stored_ == 0) {
    auto f = failed_.find(std::string(kRoot));
    return base::Errorf("一个 Redfish 资源也没有读到：{}",
                        base::Error::New(f != failed_.end() ? f->second.error : "服务根不可读"));
  }
  // What a limit left unread, in the index.
  std::vector<std::string> unread;
  for (const auto& q : queues_)
    for (const Item& i : q) unread.push_back(i.path);
  if (!unread.empty()) {
    base::OrderedJson c;
    c["limit"] = requested_ >= o_.limits.resources ? "resources" : "bytes";
    // The full number is kept before the list is shortened to 500 paths, so the two can differ.
    c["not_read"] = unread.size();
    if (unread.size() > kMaxListed) unread.resize(kMaxListed);
    c["paths"] = unread;
    cut_.push_back(std::move(c));
  }
  int logs_cut = 0;
  for (const auto& [entries, l] : logs_) logs_cut += l.cut ? 1 : 0;
  if (logs_cut > 0)
    cut_texts_.push_back(fmt::format("{} 个日志的条目超过每个日志 {} 条的上限，只读了前面的部分", logs_cut,
                                     o_.limits.entries_per_log));

  Snapshot s;
  s.resources = stored_;
  s.entries = entries_;
  s.bytes = bytes_;
  s.failed = static_cast<int>(failed_.size());
  s.cut = cut_texts_;
  for (const auto& [path, doc] : services_) s.log_services.push_back({path, doc});
  s.managers = managers_;
  s.systems = systems_;
  // The one place where both locks are held, mu_ first. Read never holds one while taking the
  // other, so the order cannot clash.
  std::lock_guard zl(zip_mu_);
  if (!zip_err_) zip_err_ = zip_.Add(kIndexName, base::MarshalIndent(Index()));
  // Closing writes the zip's central directory, without which the archive cannot be opened
  // normally, so the bytes are taken only afterwards.
  if (!zip_err_) zip_err_ = zip_.Close();
  if (zip_err_) return base::Wrap(zip_err_, "写证据快照：");
  s.zip = zip_out_.take();
  return s;
}

}  // namespace

base::Result<Snapshot> Take(const base::Context& ctx, redfish::Client& c, const SnapshotOptions& options) {
  Walk w(ctx, c, options);
  return w.Run();
}

// Builds the archive name: each path segment becomes a folder, so a resource and those below it
// never compete for one name. "/redfish/v1/Systems?$skip=50" gives
// "redfish/v1/Systems/index.q-$skip=50.json". From page 2 on, the page number replaces the query.
std::string EntryName(std::string_view path, int page) {
  std::string_view p = path, query;
  if (size_t q = p.find('?'); q != std::string_view::npos) {
    query = p.substr(q + 1);
    p = p.substr(0, q);
  }
  auto clean = [](std::string_view seg) {
    std::string out;
    for (unsigned char ch : seg) {
      bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  std::string_view("-._~!$&'()+,;=@%").find(static_cast<char>(ch)) != std::string_view::npos;
      out += keep ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
    }
    return out;
  };
  std::string out;
  for (std::string_view seg : base::Split(p, '/')) {
    if (seg.empty()) continue;
    // A segment of dots would mean a parent or current folder when unpacked, so its dots are
    // encoded: ".." becomes "%2E%2E".
    out += (DotSegment(seg) ? base::ReplaceAll(seg, ".", "%2E") : clean(seg)) + "/";
  }
  if (page > 1) return out + fmt::format("index.page-{}.json", page);
  if (!query.empty()) return out + "index.q-" + clean(query) + ".json";
  return out + "index.json";
}

LinkCheck CheckLink(std::string_view raw, std::string_view base_url) {
  std::string_view link = base::TrimSpace(raw);
  if (link.starts_with("//") || link.find("://") != std::string_view::npos) {
    auto u = http::ParseURL(link.starts_with("//") ? "https:" + std::string(link) : std::string(link));
    auto b = http::ParseURL(base_url);
    if (!u.ok() || !b.ok()) return {"", "outside"};
    if (!base::EqualFoldASCII(u->scheme, "https") && !base::EqualFoldASCII(u->scheme, "http")) return {"", "outside"};
    std::string up = u->port.empty() ? DefaultPort(u->scheme) : u->port;
    std::string bp = b->port.empty() ? DefaultPort(b->scheme) : b->port;
    if (!base::EqualFoldASCII(u->hostname, b->hostname) || up != bp || !u->userinfo.empty())
      return {"", "other-host"};
    link = link.substr(link.find(u->host) + u->host.size());
  }
  // A fragment points into a document, so links to "/redfish/v1/Chassis/1#/A" and "#/B" of the
  // same path lead to one read.
  link = link.substr(0, link.find('#'));
  if (!link.starts_with('/')) return {"", "outside"};
  std::string_view path = link.substr(0, link.find('?'));
  // Taken before the trailing slashes are trimmed, because the query's start is worked out from
  // the length of path. The trimming makes "/redfish/v1/" the same key in seen_ as the root the
  // walk starts from.
  std::string_view query = path.size() < link.size() ? link.substr(path.size()) : std::string_view();
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Under ignores case, so the second test also demands the exact spelling: "/Redfish/v1/Systems"
  // is refused.
  if (!Under(path, kRoot) || path.substr(0, kRoot.size()) != kRoot) return {"", "outside"};
  for (std::string_view seg : base::Split(path, '/')) {
    // The prefix was compared as text, so a path such as "/redfish/v1/../x" passes it and has to
    // be refused here.
    if (DotSegment(seg)) return {"", "outside"};
    if (base::EqualFoldASCII(seg, "Actions")) return {"", "action"};
  }
  for (std::string_view ex : {"/redfish/v1/JsonSchemas", "/redfish/v1/Registries", "/redfish/v1/SessionService/Sessions",
                              "/redfish/v1/$metadata", "/redfish/v1/odata"}) {
    if (Under(path, ex)) return {"", "excluded"};
  }
  return {std::string(path) + std::string(query), ""};
}

}  // namespace kestrov::standard

/*
 * Verifies a package zip and collects what is wrong with it. The archive is read in up to three
 * passes: the entry list, then package.json, then one sweep that hashes the listed files and keeps
 * manifest text. Both JSON documents go through strict parsing, schema, type, canonical naming and
 * field checks in that order, because the later steps convert values without testing them again.
 * Faults in the content become Problems in the Verification; a file that cannot be opened, is no
 * zip or has no package.json gives an error instead. Passes find entries by position, so each must
 * see the same order.
 */
#include "results/verify.h"

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/fs.h"
#include "base/io.h"
#include "base/locale.h"
#include "base/text.h"

namespace kestrov::results {

namespace {

// 16 MiB. A package.json that declares more is refused before it is read, and no more than this is
// held in memory.
constexpr int64_t kMaxPackageJSON = 16 << 20;
// 1 MiB. A larger manifest is still hashed, but its text is not kept and it is reported as too
// large.
constexpr int64_t kMaxManifest = 1 << 20;

// Compiled once, on the first call; initialization of a local static is thread-safe. The patterns
// below work the same way. Hex digits of either case are accepted here.
const RE2& IDPattern() {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}
// Checks the shape and not the calendar, so a month 13 would match. A zone is required, either Z
// or an offset such as +08:00, and fractions of a second are optional.
const RE2& TimePattern() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  return re;
}
// Lower case only, because the listed digest is later compared with the computed one as plain
// text.
const RE2& DigestPattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
// Needs at least one dot: dell.idrac.tsr matches, while "tsr" and "Dell TSR" do not.
const RE2& LogTypePattern() {
  static const RE2 re(R"(^[a-z0-9]+(\.[a-z0-9]+)+$)");
  return re;
}
// Matches either family name with any version number, which lets SchemaProblem tell a version it
// cannot read from a foreign document.
const RE2& FamilyPattern() {
  static const RE2 re(R"(^(kestrov|pemblor)\.(package|manifest)/[0-9]+$)");
  return re;
}

// One entry as seen in the first pass. Its position in the entries vector is its identity: later
// passes count headers to reach the same index.
struct ZipEntry {
  std::string name;
  int64_t size = 0;
  bool dir = false;
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Only the seekable zip reader is enabled, which finds entries through the central directory at
// the end of the file, so other archive formats are refused. An archive handle only moves forward,
// so each pass opens its own; the returned pointer frees it.
base::Result<ArchivePtr> Open(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK) {
    // libarchive may have no message and return null, from which a string must not be built.
    const char* s = archive_error_string(a.get());
    return base::Errorf("{}：{}", ErrNotZip(), base::Error::New(s ? s : "unknown"));
  }
  return a;
}

// Reads an entry fully: into the digest, and into text up to keep bytes.
struct Content {
  std::string text;
  std::string sha256;
  base::Error err;
};

// Reads from the current position, so it must be called right after the header of the wanted
// entry. Memory use is bounded by keep however large the entry is, and a keep of 0 only hashes. On
// a data error err is set and sha256 stays empty.
Content Drain(archive* a, size_t keep) {
  Content c;
  base::Sha256Writer sha;
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning counts as a failure here, unlike in the header loops, because doubtful data must
    // not yield a digest.
    if (r != ARCHIVE_OK) {
      const char* s = archive_error_string(a);
      c.err = base::Error::New(s ? s : "data error");
      return c;
    }
    std::string_view chunk(static_cast<const char*>(buf), size);
    (void)sha.Write(chunk);
    // With keep 10 and two blocks of 8 bytes, the text takes 8 bytes, then 2, while the digest
    // covers all 16.
    if (c.text.size() < keep) c.text.append(chunk.substr(0, keep - c.text.size()));
  }
  c.sha256 = sha.HexDigest();
  return c;
}

// Strict JSON: one value, nothing but white space after it.
base::Result<base::Json> StrictParse(std::string_view text) {
  try {
    return base::Json::parse(text.begin(), text.end());
  } catch (const base::Json::parse_error& e) {
    std::string what = e.what();
    // The JSON library reports trailing text as a parse error that expected the end of input. This
    // phrase is the only way to tell that case apart; if its wording changed, the general message
    // below would be used.
    if (what.find("expected end of input") != std::string::npos)
      return base::Error::New("不是合法的 JSON：后面还有多余的内容");
    return base::Error::New(std::string("不是合法的 JSON：") + what);
  } catch (const base::Json::exception& e) {
    // A number out of range and the like.
    return base::Error::New(std::string("不是合法的 JSON：") + e.what());
  }
}

// The members each record defines, in the record's own order. Documents are
// read with member names matched ignoring case; the reading is then rewritten
// with the exact names, so later code can index members directly.
struct Shape {
  struct Field {
    const char* name;
    // Not owned. It points to one of the constants below, which live as long as the program.
    const Shape* shape;
  };
  std::vector<Field> fields;     // an object's members
  const Shape* items = nullptr;  // an array's elements
};

// With neither fields nor items, Canonical copies such a value unchanged, whatever its type.
const Shape kScalar{};
// The empty first member means no fields, so this describes an array of plain values. kFiles and
// kPackageDevices are built the same way.
const Shape kScalars{{}, &kScalar};
const Shape kTool{{{"name", &kScalar}, {"version", &kScalar}}};
const Shape kFile{{{"name", &kScalar}, {"size", &kScalar}, {"sha256", &kScalar}, {"role", &kScalar}}};
const Shape kFiles{{}, &kFile};
const Shape kPackageDevice{{{"dir", &kScalar}, {"log_type", &kScalar}, {"files", &kFiles}}};
const Shape kPackageDevices{{}, &kPackageDevice};
// Canonical drops a member that is not in these tables, so a new field must be added here before
// the checks or ToJson can see it. The order of the rows is the order of the output.
const Shape kPackageShape{{{"schema", &kScalar},
                           {"package_id", &kScalar},
                           {"created_at", &kScalar},
                           {"tool", &kTool},
                           {"customer", &kScalar},
                           {"batch_ids", &kScalars},
                           {"devices", &kPackageDevices}}};
const Shape kController{{{"type", &kScalar}, {"firmware", &kScalar}}};
const Shape kManifestDevice{{{"type", &kScalar},
                             {"vendor", &kScalar},
                             {"model", &kScalar},
                             {"serial", &kScalar},
                             {"hostname", &kScalar},
                             {"mgmt_ip", &kScalar},
                             {"host_ip", &kScalar},
                             {"os", &kScalar},
                             {"controller", &kController}}};
const Shape kRange{{{"from", &kScalar}, {"to", &kScalar}}};
const Shape kLog{{{"type", &kScalar}, {"method", &kScalar}, {"range", &kRange}}};
const Shape kRedaction{{{"applied", &kScalar}, {"rules", &kScalars}}};
// The table says only which members are read. Whether one is required is decided in CheckManifest.
const Shape kManifestShape{{{"schema", &kScalar},
                            {"tool", &kTool},
                            {"collected_at", &kScalar},
                            {"customer", &kScalar},
                            {"batch_id", &kScalar},
                            {"device", &kManifestDevice},
                            {"log", &kLog},
                            {"files", &kFiles},
                            {"redaction", &kRedaction}}};

// The document with only the shape's members, under their exact names and in
// the shape's order (for an ordered J); null members count as absent.
template <typename J>
J Canonical(const base::Json& v, const Shape& shape) {
  // A value that does not fit its shape falls through to the plain copy at the end. TypeProblem
  // has to run first, or such a value would reach code that indexes it.
  if (!shape.fields.empty() && v.is_object()) {
    J out = J::object();
    for (const auto& f : shape.fields) {
      const base::Json* m = base::Member(v, f.name);
      // For example {"Schema":"s","extra":1,"tool":null} becomes {"schema":"s"}: the name is
      // corrected, the unknown member is dropped and the null one is left out.
      if (m && !m->is_null()) out[f.name] = Canonical<J>(*m, *f.shape);
    }
    return out;
  }
  if (shape.items && v.is_array()) {
    J out = J::array();
    // Null elements are copied and not skipped, so an index in a message, such as files[2], still
    // matches the position in the document.
    for (const auto& e : v) out.push_back(Canonical<J>(e, *shape.items));
    return out;
  }
  return J(v);
}

// Field checks in the order given; the first failure is kept.
class Checker {
 public:
  const std::string& problem() const { return problem_; }
  // Later failures are ignored, so the order of calls in CheckPackage and CheckManifest decides
  // which one is reported.
  void Fail(const std::string& path, const std::string& what) {
    if (problem_.empty()) problem_ = path + " " + what;
  }
  // A member, or nullptr when absent or null (then "缺失" is recorded when required).
  const base::Json* Get(const base::Json& obj, const std::string& key, const std::string& path, bool required = true) {
    // Something that is not an object is treated as having no members.
    const base::Json* m = obj.is_object() ? base::Member(obj, key) : nullptr;
    if (!m || m->is_null()) {
      if (required) Fail(path, "缺失");
      return nullptr;
    }
    return m;
  }
  void Pattern(const base::Json& obj, const std::string& key, const std::string& path, const RE2& re) {
    // If the member is absent, Get has already recorded that, and nothing more is added here.
    const base::Json* m = Get(obj, key, path);
    if (m && (!m->is_string() || !RE2::FullMatch(m->get<std::string>(), re))) Fail(path, "格式不对");
  }

 private:
  std::string problem_;
};

// A wrong JSON type anywhere the record defines a field.
std::string TypeProblem(const base::Json& doc, bool manifest) {
  // Absent and null values pass, because whether a member is required is a question for Checker.
  // The helpers below return an empty string when the type fits, and otherwise the problem text.
  auto is = [](const base::Json* m, bool (base::Json::*pred)() const noexcept) { return !m || m->is_null() || (m->*pred)(); };
  using J = base::Json;
  auto str = [&](const J& o, const char* k, const std::string& p) -> std::string {
    return is(base::Member(o, k), &J::is_string) ? "" : p + " 的类型不对";
  };
  auto obj = [&](const J& o, const char* k, const std::string& p) -> std::string {
    return is(base::Member(o, k), &J::is_object) ? "" : p + " 的类型不对";
  };
  auto arr = [&](const J& o, const char* k, const std::string& p) -> std::string {
    return is(base::Member(o, k), &J::is_array) ? "" : p + " 的类型不对";
  };
  // The prefix p is "devices." for a package and empty for a manifest. Messages name the field
  // without an index, as in devices.files.size.
  auto files = [&](const J& o, const std::string& p) -> std::string {
    if (auto e = arr(o, "files", p + "files"); !e.empty()) return e;
    if (const J* fs = base::Member(o, "files"); fs && fs->is_array()) {
      for (const auto& f : *fs) {
        if (f.is_null()) continue;
        if (!f.is_object()) return p + "files 的类型不对";
        for (const char* k : {"name", "sha256", "role"}) {
          if (auto e = str(f, k, p + "files." + k); !e.empty()) return e;
        }
        const J* size = base::Member(f, "size");
        // The size must be an integer that fits int64_t, since later code converts it without a
        // test. 5000.0 is a float and fails, and 9223372036854775808 is one above INT64_MAX and
        // fails. Negative numbers pass and get their own message in CheckFiles.
        if (size && !size->is_null() &&
            (!size->is_number_integer() ||
             (size->is_number_unsigned() && size->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))))
          return p + "files.size 的类型不对";
      }
    }
    return "";
  };
  if (!doc.is_object()) return "不是 JSON 对象";
  if (auto e = obj(doc, "tool", "tool"); !e.empty()) return e;
  if (const J* t = base::Member(doc, "tool"); t && t->is_object()) {
    for (const char* k : {"name", "version"}) {
      if (auto e = str(*t, k, std::string("tool.") + k); !e.empty()) return e;
    }
  }
  for (const char* k : {"schema", "customer"}) {
    if (auto e = str(doc, k, k); !e.empty()) return e;
  }
  // A package ends inside this branch; what follows it applies to manifests only.
  if (!manifest) {
    for (const char* k : {"package_id", "created_at"}) {
      if (auto e = str(doc, k, k); !e.empty()) return e;
    }
    if (auto e = arr(doc, "batch_ids", "batch_ids"); !e.empty()) return e;
    if (const J* b = base::Member(doc, "batch_ids"); b && b->is_array()) {
      for (const auto& id : *b) {
        if (!id.is_null() && !id.is_string()) return "batch_ids 的类型不对";
      }
    }
    if (auto e = arr(doc, "devices", "devices"); !e.empty()) return e;
    if (const J* ds = base::Member(doc, "devices"); ds && ds->is_array()) {
      for (const auto& d : *ds) {
        // Null elements pass the type check and are reported later by CheckPackage, which can name
        // their index.
        if (d.is_null()) continue;
        if (!d.is_object()) return "devices 的类型不对";
        for (const char* k : {"dir", "log_type"}) {
          if (auto e = str(d, k, std::string("devices.") + k); !e.empty()) return e;
        }
        if (auto e = files(d, "devices."); !e.empty()) return e;
      }
    }
    return "";
  }
  for (const char* k : {"collected_at", "batch_id"}) {
    if (auto e = str(doc, k, k); !e.empty()) return e;
  }
  // These are confirmed as objects or absent first, so the blocks below only have to look at
  // members.
  for (const char* k : {"device", "log", "redaction"}) {
    if (auto e = obj(doc, k, k); !e.empty()) return e;
  }
  if (const J* d = base::Member(doc, "device"); d && d->is_object()) {
    for (const char* k : {"type", "vendor", "model", "serial", "hostname", "mgmt_ip", "host_ip", "os"}) {
      if (auto e = str(*d, k, std::string("device.") + k); !e.empty()) return e;
    }
    if (auto e = obj(*d, "controller", "device.controller"); !e.empty()) return e;
    if (const J* c = base::Member(*d, "controller"); c && c->is_object()) {
      for (const char* k : {"type", "firmware"}) {
        if (auto e = str(*c, k, std::string("device.controller.") + k); !e.empty()) return e;
      }
    }
  }
  if (const J* l = base::Member(doc, "log"); l && l->is_object()) {
    for (const char* k : {"type", "method"}) {
      if (auto e = str(*l, k, std::string("log.") + k); !e.empty()) return e;
    }
    if (auto e = obj(*l, "range", "log.range"); !e.empty()) return e;
    if (const J* r = base::Member(*l, "range"); r && r->is_object()) {
      for (const char* k : {"from", "to"}) {
        if (auto e = str(*r, k, std::string("log.range.") + k); !e.empty()) return e;
      }
    }
  }
  if (const J* r = base::Member(doc, "redaction"); r && r->is_object()) {
    // The one boolean in either record, so it is tested directly and not through a helper.
    const J* a = base::Member(*r, "applied");
    if (a && !a->is_null() && !a->is_boolean()) return "redaction.applied 的类型不对";
    if (auto e = arr(*r, "rules", "redaction.rules"); !e.empty()) return e;
    if (const J* rules = base::Member(*r, "rules"); rules && rules->is_array()) {
      for (const auto& rule : *rules) {
        if (!rule.is_null() && !rule.is_string()) return "redaction.rules 的类型不对";
      }
    }
  }
  return files(doc, "");
}

// The schema rule for a kind ("package" or "manifest").
std::optional<Problem> SchemaProblem(const base::Json& doc, const std::string& kind, const std::string& code,
                                     const std::string& path, const std::string& read_prefix) {
  // Runs ahead of the type and field checks, so a document of a newer format is answered with the
  // request to upgrade and not with complaints about its members.
  const base::Json* s = base::Member(doc, "schema");
  std::string current = "kestrov." + kind + "/1", legacy = "pemblor." + kind + "/1";
  if (!s || s->is_null()) return Problem{code, path, "schema 缺失"};
  // A schema that is no text is a reading problem of the document.
  if (!s->is_string()) return Problem{code, path, read_prefix + "schema 的类型不对"};
  std::string v = s->get<std::string>();
  if (v == current || v == legacy) return std::nullopt;
  // In package.json, kestrov.package/2 is an unsupported version. kestrov.manifest/1 also fits the
  // family pattern but is the wrong kind, so it falls through to the message that names the
  // expected schema.
  if (RE2::FullMatch(v, FamilyPattern()) && v.find("." + kind + "/") != std::string::npos)
    return Problem{"schema_unsupported", path, fmt::format("格式版本 {} 比这个程序支持的 {} 新，请升级", v, current)};
  return Problem{code, path, fmt::format("schema 应为 {}，实际是 {}", current, base::Quote(v))};
}

// The prefix p ends in a dot for a package device, so "devices[0]." yields
// devices[0].files[1].size; for a manifest it is empty. TypeProblem must have passed, because role
// and size are converted without a test.
void CheckFiles(Checker& c, const base::Json& owner, const std::string& p, bool manifest) {
  const base::Json* files = c.Get(owner, "files", p + "files");
  if (!files) return;
  // An empty list in a package passes here. The verifier then reports that device for its missing
  // manifest and missing main file.
  if (manifest && files->empty()) c.Fail(p + "files", "不能为空");
  for (size_t i = 0; i < files->size(); ++i) {
    std::string fp = fmt::format("{}files[{}]", p, i);
    const base::Json& f = (*files)[i];
    if (f.is_null()) {
      c.Fail(fp, "缺失");
      continue;
    }
    c.Get(f, "name", fp + ".name");
    c.Pattern(f, "sha256", fp + ".sha256", DigestPattern());
    const base::Json* role = c.Get(f, "role", fp + ".role");
    const base::Json* size = c.Get(f, "size", fp + ".size");
    if (size && size->get<int64_t>() < 0) c.Fail(fp + ".size", "不能是负数");
    if (role) {
      std::string r = role->get<std::string>();
      // Only package.json lists the manifest as a file; a manifest does not list itself.
      bool ok = r == "main" || r == "extra" || (!manifest && r == "manifest");
      if (!ok) c.Fail(fp + ".role", manifest ? "只能是 main、extra" : "只能是 main、extra、manifest");
    }
  }
  // A separate loop after the first, so a malformed digest in files[3] is reported ahead of a zero
  // size in files[0].
  if (manifest) {
    bool main = false;
    for (size_t i = 0; i < files->size(); ++i) {
      const base::Json& f = (*files)[i];
      if (f.is_null()) continue;
      if (auto s = base::IntMember(f, "size"); s && *s == 0) c.Fail(fmt::format("files[{}].size", i), "不能是 0");
      main = main || base::StringOr(f, "role") == "main";
    }
    if (!main) c.Fail("files", "里没有 role 为 main 的文件");
  }
}

// Expects the canonical document after TypeProblem has passed, and returns the first failure or an
// empty string.
std::string CheckPackage(const base::Json& p) {
  Checker c;
  c.Pattern(p, "package_id", "package_id", IDPattern());
  c.Pattern(p, "created_at", "created_at", TimePattern());
  if (const base::Json* tool = c.Get(p, "tool", "tool")) {
    c.Get(*tool, "name", "tool.name");
    c.Get(*tool, "version", "tool.version");
  }
  c.Get(p, "customer", "customer");
  // An empty list passes, but then no manifest's batch_id can be found in it later.
  if (const base::Json* ids = c.Get(p, "batch_ids", "batch_ids")) {
    for (size_t i = 0; i < ids->size(); ++i) {
      std::string ip = fmt::format("batch_ids[{}]", i);
      // TypeProblem lets null through, and converting null to a string would throw, so it is
      // caught first.
      if ((*ids)[i].is_null()) {
        c.Fail(ip, "缺失");
      } else if (!RE2::FullMatch((*ids)[i].get<std::string>(), IDPattern())) {
        c.Fail(ip, "格式不对");
      }
    }
  }
  if (const base::Json* devices = c.Get(p, "devices", "devices")) {
    if (devices->empty()) c.Fail("devices", "不能为空");
    for (size_t i = 0; i < devices->size(); ++i) {
      std::string dp = fmt::format("devices[{}]", i);
      const base::Json& d = (*devices)[i];
      if (d.is_null()) {
        c.Fail(dp, "缺失");
        continue;
      }
      c.Get(d, "dir", dp + ".dir");
      c.Pattern(d, "log_type", dp + ".log_type", LogTypePattern());
      CheckFiles(c, d, dp + ".", false);
    }
  }
  return c.problem();
}

// Has the same preconditions as CheckPackage: canonical names and types already checked.
std::string CheckManifest(const base::Json& m) {
  Checker c;
  if (const base::Json* tool = c.Get(m, "tool", "tool")) {
    c.Get(*tool, "name", "tool.name");
    c.Get(*tool, "version", "tool.version");
  }
  c.Pattern(m, "collected_at", "collected_at", TimePattern());
  c.Get(m, "customer", "customer");
  c.Pattern(m, "batch_id", "batch_id", IDPattern());
  if (const base::Json* d = c.Get(m, "device", "device")) {
    if (const base::Json* t = c.Get(*d, "type", "device.type")) {
      std::string v = t->get<std::string>();
      if (v != "server" && v != "storage" && v != "network" && v != "os") c.Fail("device.type", "只能是 server、storage、network、os");
    }
    // These must be present but may be empty strings. Of the other device members, hostname,
    // mgmt_ip, host_ip and os may be left out.
    for (const char* k : {"vendor", "model", "serial"}) c.Get(*d, k, std::string("device.") + k);
    if (const base::Json* ctl = c.Get(*d, "controller", "device.controller")) {
      c.Get(*ctl, "type", "device.controller.type");
      c.Get(*ctl, "firmware", "device.controller.firmware");
    }
  }
  if (const base::Json* l = c.Get(m, "log", "log")) {
    c.Pattern(*l, "type", "log.type", LogTypePattern());
    c.Get(*l, "method", "log.method");
    // The range is optional, and so is either end of it.
    if (const base::Json* r = c.Get(*l, "range", "log.range", false); r && r->is_object()) {
      for (const char* k : {"from", "to"}) {
        // The quiet Get comes first because Pattern would record an absent bound as missing. Its
        // path can be empty since a member that is not required never produces a message.
        if (c.Get(*r, k, "", false)) c.Pattern(*r, k, std::string("log.range.") + k, TimePattern());
      }
    }
  }
  CheckFiles(c, m, "", true);
  // Either true or false will do, but applied has to be stated; rules may be absent.
  if (const base::Json* r = c.Get(m, "redaction", "redaction")) c.Get(*r, "applied", "redaction.applied");
  return c.problem();
}


using FileTuple = std::tuple<std::string, int64_t, std::string, std::string>;

// Sorting makes two lists equal whatever their order, while repeated entries still count.
// skip_manifest removes the row that package.json has for the manifest itself, which would
// otherwise make every comparison fail.
std::vector<FileTuple> Tuples(const base::Json& files, bool skip_manifest) {
  std::vector<FileTuple> out;
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    std::string role = base::StringOr(f, "role");
    if (skip_manifest && role == "manifest") continue;
    out.emplace_back(base::StringOr(f, "name"), base::IntMember(f, "size").value_or(0), base::StringOr(f, "sha256"), role);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each step depends on the one before, so their order must not change. The output is written only
// when all of them pass; on a problem the caller's value is left alone.
std::optional<Problem> ReadPackageJSON(std::string_view text, base::Json* out) {
  const std::string path = "package.json";
  auto doc = StrictParse(text);
  if (!doc.ok()) return Problem{"package_invalid", path, "package.json " + doc.error().Text()};
  if (doc->is_null() || !doc->is_object()) return Problem{"package_invalid", path, "package.json 不是 JSON 对象"};
  if (auto sp = SchemaProblem(*doc, "package", "package_invalid", path, "package.json ")) return sp;
  if (std::string t = TypeProblem(*doc, false); !t.empty()) return Problem{"package_invalid", path, "package.json " + t};
  // The schema and type checks above look members up through base::Member. CheckPackage and the
  // callers rely on the exact names made here.
  base::Json canonical = Canonical<base::Json>(*doc, kPackageShape);
  if (std::string f = CheckPackage(canonical); !f.empty()) return Problem{"package_invalid", path, "package.json 的 " + f};
  *out = std::move(canonical);
  return std::nullopt;
}

// Follows the steps of ReadPackageJSON, but puts mpath in front of each message, since a package
// can hold one manifest for each device.
std::optional<Problem> ReadManifestJSON(std::string_view text, const std::string& mpath, base::Json* out) {
  auto m = StrictParse(text);
  if (!m.ok()) return Problem{"manifest_invalid", mpath, fmt::format("{}：{}", mpath, m.error().Text())};
  if (m->is_null() || !m->is_object()) return Problem{"manifest_invalid", mpath, fmt::format("{}：不是 JSON 对象", mpath)};
  // The code is passed on as it is, so that schema_unsupported does not turn into
  // manifest_invalid; only the message gets the prefix.
  if (auto sp = SchemaProblem(*m, "manifest", "manifest_invalid", mpath, ""))
    return Problem{sp->code, mpath, fmt::format("{}：{}", mpath, sp->message)};
  if (std::string t = TypeProblem(*m, true); !t.empty())
    return Problem{"manifest_invalid", mpath, fmt::format("{}：{}", mpath, t)};
  base::Json canonical = Canonical<base::Json>(*m, kManifestShape);
  if (std::string f = CheckManifest(canonical); !f.empty())
    return Problem{"manifest_invalid", mpath, fmt::format("{}：{}", mpath, f)};
  *out = std::move(canonical);
  return std::nullopt;
}

// Accepts a single path component and no separators. The limit is in bytes: 85 characters of three
// bytes make 255 and pass, 86 make 258 and fail.
bool safeEntryName(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || n.size() > 255) return false;
  // Read as unsigned, because the bytes of a UTF-8 character are 0x80 or above; as signed values
  // they would be negative and fail the test for control characters.
  for (unsigned char ch : n) {
    if (ch < 0x20 || ch == '/' || ch == '\\' || ch == ':') return false;
  }
  return true;
}

// Built on first use, so it is ready whatever the order in which globals are initialized.
const base::Error& ErrNotZip() {
  static const base::Error e = base::Error::New("不是完整的 zip 文件");
  return e;
}

const base::Error& ErrNotPackage() {
  static const base::Error e = base::Error::New("不是 Kestrovan 离线上传包（找不到 package.json）");
  return e;
}

// The package key is left out when package.json could not be read or was refused, while problems
// is an array even when nothing was found.
base::OrderedJson Verification::ToJson() const {
  base::OrderedJson j;
  j["prefix"] = prefix;
  // The names are already exact at this point; this second run serves to put the members in the
  // order of the table.
  if (package) j["package"] = Canonical<base::OrderedJson>(*package, kPackageShape);
  j["problems"] = base::OrderedJson::array();
  for (const auto& p : problems) {
    base::OrderedJson e;
    e["code"] = p.code;
    e["path"] = p.path;
    e["message"] = p.message;
    j["problems"].push_back(e);
  }
  return j;
}

// A null function makes each pass read the same path.
base::Result<Verification> VerifyPackage(const std::string& path) { return internal::VerifyPackageFrom(path, nullptr); }

namespace internal {

// path_for_pass, when given, chooses the file for passes 1, 2 and 3, so the passes need not read
// the same file. An error result also arises when the archive cannot be opened again for a later
// pass.
base::Result<Verification> VerifyPackageFrom(const std::string& package_path,
                                             const std::function<std::string(int pass)>& path_for_pass) {
  // Entry names are UTF-8 (flagged as such by every writer that follows the
  // format); the reader converts them through the thread's locale.
  base::ScopedUTF8Locale utf8;
  auto path = [&](int pass) { return path_for_pass ? path_for_pass(pass) : package_path; };
  // A file that cannot be opened at all is no question of zip format: say why.
  {
    // The descriptor is closed at once; it serves only to get the system's reason, which Open
    // would hide behind the message about the zip format.
    auto fd = base::OpenFd(package_path, base::kOpenRead);
    if (!fd.ok())
      return base::Error::New(
          fmt::format("无法打开 {}：{}", package_path, base::FileErrorReason(base::ErrnoCode(fd.error()))));
    (void)base::CloseFd(*fd);
  }
  // Pass 1: the entry list.
  std::vector<ZipEntry> entries;
  {
    auto a = Open(path(1));
    if (!a.ok()) return a.error();
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      // libarchive's error codes grow more negative with severity, with warnings at -20 and
      // failures at -25 and -30. An entry that comes with a warning is still listed.
      if (r < ARCHIVE_WARN) {
        const char* s = archive_error_string(a->get());
        return base::Errorf("{}：{}", ErrNotZip(), base::Error::New(s ? s : "unknown"));
      }
      ZipEntry z{base::ArchiveEntryPath(e), archive_entry_size(e), archive_entry_filetype(e) == AE_IFDIR};
      // A trailing slash alone also marks a directory, whatever type the entry carries.
      if (z.name.ends_with('/')) z.dir = true;
      entries.push_back(z);
    }
  }
  // A zip may hold several entries of one name. A plain map would hide that, and the checks below
  // need the count.
  std::multimap<std::string, size_t> by_name;
  for (size_t i = 0; i < entries.size(); ++i) by_name.emplace(entries[i].name, i);

  Verification v;
  // Without package.json at the top, all entries must share one top folder that holds it:
  // pkg/package.json and pkg/dev/x.dat give the prefix "pkg/".
  if (by_name.contains("package.json")) {
    v.prefix = "";
  } else {
    std::optional<std::string> first;
    bool same = !entries.empty();
    for (const auto& e : entries) {
      size_t slash = e.name.find('/');
      if (slash == std::string::npos) {
        same = false;
        break;
      }
      std::string c = e.name.substr(0, slash);
      if (!first) first = c;
      if (c != *first) same = false;
    }
    // Unset when the archive is empty or its first entry has no slash. The next test also refuses
    // an empty folder name, which comes from entry names that start with a slash.
    if (!first) return ErrNotPackage();
    if (!same || first->empty() || !by_name.contains(*first + "/package.json")) return ErrNotPackage();
    v.prefix = *first + "/";
  }
  auto problem = [&](std::string code, std::string p, std::string msg) {
    v.problems.push_back({std::move(code), std::move(p), std::move(msg)});
  };
  const std::string pj = v.prefix + "package.json";
  // With two of them nothing shows which one counts, so checking ends here with this single
  // problem.
  if (by_name.count(pj) > 1) {
    problem("package_invalid", "package.json", "包里有不止一个 package.json");
    return v;
  }

  // Reads and hashes the wanted entries in one pass over the archive.
  struct Want {
    // How many bytes of text Drain may hold; 0 asks for the digest alone.
    size_t keep = 0;
    Content content;
    bool done = false;
  };
  // Keyed by position in entries. read_entries fills these records in place, so a reference into
  // the map stays good only until it is cleared.
  std::map<size_t, Want> wanted;
  int pass = 1;
  // Fails only when the archive cannot be opened. Damage found later is stored with the entries it
  // affects, so the remaining files can still be judged.
  auto read_entries = [&]() -> base::Error {
    // The counter starts at 1 for the entry list, so this reads pass 2 for package.json and pass 3
    // for the listed files.
    auto a = Open(path(++pass));
    if (!a.ok()) return a.error();
    size_t index = 0;
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a->get(), &e);
      // A wanted index that is never reached keeps an empty digest, which cannot equal a listed
      // one of 64 digits.
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        // The rest of the archive cannot be reached: what was not read is damaged.
        const char* s = archive_error_string(a->get());
        base::Error cause = base::Error::New(s ? s : "zip error");
        for (auto& [i, w] : wanted) {
          // Entries that were read before the damage keep their results.
          if (!w.done) w.content.err = cause;
        }
        break;
      }
      if (auto it = wanted.find(index); it != wanted.end()) {
        it->second.content = Drain(a->get(), it->second.keep);
        it->second.done = true;
      }
      ++index;
    }
    return {};
  };

  size_t pj_index = by_name.find(pj)->second;
  if (entries[pj_index].size > kMaxPackageJSON) {
    problem("package_invalid", "package.json", fmt::format("package.json 无法读取：文件太大（{} 字节）", entries[pj_index].size));
    return v;
  }
  wanted[pj_index].keep = static_cast<size_t>(kMaxPackageJSON);
  TRY(read_entries());
  const Want& pkg_read = wanted[pj_index];
  if (pkg_read.content.err) {
    problem("package_invalid", "package.json", "package.json 无法读取：" + pkg_read.content.err.Text());
    return v;
  }
  base::Json parsed;
  if (auto pp = ReadPackageJSON(pkg_read.content.text, &parsed)) {
    v.problems.push_back(*pp);
    return v;
  }
  // Set only after the document has passed all its checks, so code that finds a package here can
  // index its required members directly.
  v.package = std::move(parsed);
  const base::Json& pkg = *v.package;

  // Which entries to hash: listed files with exactly one regular entry of
  // the listed size.
  struct Listed {
    std::string folder, name, path, sha, role;
    int64_t size;
    // Left unset when the file will not be hashed; the reporting loop works out the reason again.
    std::optional<size_t> entry;
  };
  std::vector<std::vector<Listed>> folders_files;
  std::vector<std::string> folder_names;
  std::set<std::string> seen_folders;
  // Ends the life of pkg_read, which refers into this map. Its text is no longer needed, as the
  // parsed copy is in v.package.
  wanted.clear();
  for (const auto& d : pkg["devices"]) {
    std::string folder = d["dir"].get<std::string>();
    folder_names.push_back(folder);
    std::vector<Listed> files;
    // A bad or repeated folder gets an empty file list but still takes its slot, so that
    // folder_names, folders_files and the devices array share one index.
    bool ok = safeEntryName(folder) && !seen_folders.contains(folder);
    seen_folders.insert(folder);
    if (ok) {
      std::set<std::string> seen;
      for (const auto& f : d["files"]) {
        Listed l{folder, f["name"].get<std::string>(), folder + "/" + f["name"].get<std::string>(),
                 f["sha256"].get<std::string>(), f["role"].get<std::string>(), f["size"].get<int64_t>(), std::nullopt};
        if (safeEntryName(l.name) && !seen.contains(l.name)) {
          auto [lo, hi] = by_name.equal_range(v.prefix + l.path);
          // A file that is missing, ambiguous or of the wrong size is not hashed, since no digest
          // could save it.
          if (std::distance(lo, hi) == 1 && !entries[lo->second].dir && entries[lo->second].size == l.size) {
            l.entry = lo->second;
            // Only manifest text is needed later, so other files, however large, pass through
            // without being held in memory.
            wanted[lo->second].keep = l.name == "manifest.json" && l.role == "manifest" && l.size <= kMaxManifest
                                          ? static_cast<size_t>(kMaxManifest)
                                          : 0;
          }
        }
        seen.insert(l.name);
        files.push_back(l);
      }
    }
    folders_files.push_back(std::move(files));
  }
  TRY(read_entries());

  // The same conditions as in the selection are tested again, this time to name the first one that
  // fails for each file.
  std::set<std::string> folders_seen;
  for (size_t i = 0; i < folder_names.size(); ++i) {
    const std::string& folder = folder_names[i];
    if (!safeEntryName(folder)) {
      problem("path_invalid", folder, fmt::format("设备文件夹名 {} 不安全", base::Quote(folder)));
      continue;
    }
    if (!folders_seen.insert(folder).second) {
      problem("duplicate_path", folder, fmt::format("设备文件夹 {} 列出了不止一次", folder));
      continue;
    }
    int mains = 0;
    // Points into folders_files, which is not changed any more.
    std::vector<const Listed*> manifests;
    std::set<std::string> names;
    bool manifest_verified = false;
    const Listed* manifest = nullptr;
    for (const Listed& l : folders_files[i]) {
      // Counted before any check, so a damaged or missing main file is reported once for its own
      // fault and not also as main_missing.
      if (l.role == "main") ++mains;
      if (l.role == "manifest") manifests.push_back(&l);
      if (!safeEntryName(l.name)) {
        problem("path_invalid", l.path, fmt::format("文件名 {} 不安全", base::Quote(l.name)));
        continue;
      }
      if (!names.insert(l.name).second) {
        problem("duplicate_path", l.path, fmt::format("{} 列出了不止一次", l.path));
        continue;
      }
      auto [lo, hi] = by_name.equal_range(v.prefix + l.path);
      auto count = std::distance(lo, hi);
      if (count > 1) {
        problem("duplicate_path", l.path, fmt::format("包里有不止一个 {}", l.path));
        continue;
      }
      if (count == 0 || entries[lo->second].dir) {
        problem("file_missing", l.path, fmt::format("包里没有 {}", l.path));
        continue;
      }
      if (entries[lo->second].size != l.size) {
        problem("size_mismatch", l.path,
                fmt::format("{} 的大小是 {} 字节，记录的是 {} 字节", l.path, entries[lo->second].size, l.size));
        continue;
      }
      // The tests above mirror those that filled the map, so the key exists. If the two drifted
      // apart, the lookup would add a blank record and report its empty digest as a mismatch.
      const Want& w = wanted[lo->second];
      if (w.content.err) {
        problem("checksum_mismatch", l.path, fmt::format("{} 已损坏：{}", l.path, w.content.err.Text()));
        continue;
      }
      if (w.content.sha256 != l.sha) {
        problem("checksum_mismatch", l.path,
                fmt::format("{} 的内容和记录的 SHA-256 不一致，可能在拷贝时损坏或被修改过", l.path));
        continue;
      }
      if (l.role == "manifest") {
        manifest_verified = true;
        manifest = &l;
      }
    }
    // A count of manifests is needed because a list may hold none, several, or one under another
    // name. Collected files are still checked above in each of these cases.
    if (manifests.size() != 1 || manifests[0]->name != "manifest.json") {
      problem("manifest_missing", folder, fmt::format("设备文件夹 {} 里应有且只有一个 manifest.json", folder));
    }
    if (mains == 0) problem("main_missing", folder, fmt::format("设备文件夹 {} 里没有主日志文件", folder));
    // When manifest_verified is false here, the reason has already been reported, so the folder
    // simply ends.
    if (manifests.size() != 1 || manifests[0]->name != "manifest.json" || !manifest_verified || !manifest) continue;
    const std::string mpath = folder + "/manifest.json";
    // Nothing was kept for such a manifest, so parsing would see an empty text and give a
    // misleading message.
    if (manifest->size > kMaxManifest) {
      problem("manifest_invalid", mpath, fmt::format("{} 无法读取：文件太大（{} 字节）", mpath, manifest->size));
      continue;
    }
    // The entry is set at this point: a verified manifest was found once, with the listed size.
    const Want& w = wanted[*manifest->entry];
    base::Json manifest_doc;
    if (auto mp = ReadManifestJSON(w.content.text, mpath, &manifest_doc)) {
      v.problems.push_back(*mp);
      continue;
    }
    const base::Json* m = &manifest_doc;
    const base::Json& dev = pkg["devices"][i];
    // Only the first difference is reported, in the order log type, customer, batch, file list.
    std::string diff;
    std::string m_type = (*m)["log"]["type"].get<std::string>();
    std::string m_customer = (*m)["customer"].get<std::string>();
    std::string m_batch = (*m)["batch_id"].get<std::string>();
    const auto& ids = pkg["batch_ids"];
    if (m_type != dev["log_type"].get<std::string>()) {
      diff = fmt::format("log.type 是 {}，package.json 里是 {}", m_type, dev["log_type"].get<std::string>());
    } else if (m_customer != pkg["customer"].get<std::string>()) {
      diff = fmt::format("customer 是 {}，package.json 里是 {}", base::Quote(m_customer),
                         base::Quote(pkg["customer"].get<std::string>()));
    } else if (std::find(ids.begin(), ids.end(), base::Json(m_batch)) == ids.end()) {
      diff = fmt::format("batch_id {} 不在 package.json 的 batch_ids 里", m_batch);
    } else if (Tuples(dev["files"], true) != Tuples((*m)["files"], false)) {
      diff = "文件列表（文件名、大小、SHA-256、role）不一致";
    }
    if (!diff.empty()) problem("manifest_mismatch", mpath, fmt::format("{} 和 package.json 对不上：{}", mpath, diff));
  }
  return v;
}

}  // namespace internal

}  // namespace kestrov::results

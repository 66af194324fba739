/*
 * Finds result folders below an output root and turns each manifest.json into an Entry. Scan walks
 * the tree and hands folders to readEntry, which puts trouble into Entry::problem instead of
 * failing, so one bad folder doesn't hide the rest. Within compares paths as text, while
 * ResolvesWithin follows links first and guards the manifest and the files it lists. File names
 * from a manifest pass through safeName before they are joined to a folder.
 */
#include "results/results.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/fs.h"

namespace kestrov::results {

namespace fs = std::filesystem;

base::OrderedJson Entry::ToJson() const {
  base::OrderedJson j;
  j["dir"] = dir;
  j["path"] = path;
  j["collected_at"] = collected_at;
  j["customer"] = customer;
  j["batch_id"] = batch_id;
  // Json and OrderedJson are different types, so the members are carried over as text.
  j["tool"] = base::OrderedJson::parse(tool.dump());
  j["device"] = base::OrderedJson::parse(device.dump());
  j["log"] = base::OrderedJson::parse(log.dump());
  j["files"] = base::OrderedJson::array();
  for (const File& f : files) {
    base::OrderedJson e;
    e["name"] = f.name;
    e["size"] = f.size;
    e["sha256"] = f.sha256;
    e["role"] = f.role;
    if (f.missing) e["missing"] = true;
    e["size_ok"] = f.size_ok;
    j["files"].push_back(e);
  }
  j["size"] = size;
  if (!problem.empty()) j["problem"] = problem;
  return j;
}

// The added "/" leaves ".." nothing to climb to: "../../etc/x" becomes "/etc/x" and gives "x". An
// empty name or ".." gives "".
std::string safeName(std::string_view name) {
  std::string p = "/" + std::string(name);
  std::string clean = base::Utf8Path(base::FsPath(p).lexically_normal());
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.substr(clean.find_last_of('/') + 1);
}

// With root "/out", "/out/a" gives "a" and passes, while "/out2" gives "../out2" and fails.
// Testing for "../" with its slash lets a folder named "..x" through.
bool Within(const std::string& root, const std::string& path) {
  fs::path rel = base::FsPath(path).lexically_normal().lexically_relative(base::FsPath(root).lexically_normal());
  if (rel.empty()) return false;
  std::string r = base::Utf8Path(rel);
  if (r == ".." || r.starts_with("../") || rel.is_absolute()) return false;
  return true;
}

bool ResolvesWithin(const std::string& root, const std::string& path) {
  auto real_path = base::RealPath(path);
  if (!real_path.ok()) return true;  // nothing there: the caller finds out
  // Root may be a link itself. If "/out" leads to "/data/out", then "/out/a" resolves to
  // "/data/out/a" and would seem to lie outside an unresolved root.
  auto real_root = base::RealPath(root);
  if (!real_root.ok()) return false;
  return Within(*real_root, *real_path);
}

Entry readEntry(const std::string& root, const std::string& dir) {
  Entry e;
  e.dir = base::Utf8Path(base::FsPath(dir).lexically_relative(base::FsPath(root)));
  std::replace(e.dir.begin(), e.dir.end(), '\\', '/');
  e.path = dir;
  // A link that leads out of the output folder is not followed.
  const std::string manifest_path = base::JoinPath(dir, "manifest.json");
  auto data = ResolvesWithin(root, dir) && ResolvesWithin(root, manifest_path)
                  ? base::ReadFile(manifest_path)
                  : base::Result<std::string>(base::Error::New("link out of the output folder"));
  auto j = data.ok() ? base::ParseJson(*data) : base::Result<base::Json>(data.error());
  std::string schema = j.ok() ? base::StringOr(*j, "schema") : "";
  if (!j.ok() || !j->is_object() || !(schema.starts_with("kestrov.manifest/") || schema.starts_with("pemblor.manifest/"))) {
    e.problem = "manifest.json 无法读取";
    return e;
  }
  e.collected_at = base::StringOr(*j, "collected_at");
  e.customer = base::StringOr(*j, "customer");
  e.batch_id = base::StringOr(*j, "batch_id");
  if (const auto* t = base::ObjectMember(*j, "tool")) e.tool = *t;
  if (const auto* d = base::ObjectMember(*j, "device")) e.device = *d;
  if (const auto* l = base::ObjectMember(*j, "log")) e.log = *l;
  if (const auto* files = base::ArrayMember(*j, "files")) {
    for (const auto& f : *files) {
      File file;
      file.name = base::StringOr(f, "name");
      file.size = base::IntMember(f, "size").value_or(0);
      file.sha256 = base::StringOr(f, "sha256");
      file.role = base::StringOr(f, "role");
      const std::string file_path = base::JoinPath(dir, safeName(file.name));
      auto st = ResolvesWithin(root, file_path) ? base::StatPath(file_path)
                                                : base::Result<base::FileInfo>(base::Error::New("outside"));
      if (!st.ok()) {
        file.missing = true;
        // Holds one message at a time, so a later bad file replaces an earlier one. The missing
        // and size_ok flags still tell the files apart.
        e.problem = "文件 " + file.name + " 不存在";
      } else if (st->size == file.size) {
        file.size_ok = true;
      } else {
        e.problem = "文件 " + file.name + " 的大小与记录不符";
      }
      // Adds the recorded size even when the file is missing, so the total is the manifest's, not
      // the disk's.
      e.size += file.size;
      e.files.push_back(std::move(file));
    }
  }
  if (e.files.empty()) e.problem = "manifest.json 里没有文件";
  return e;
}

base::Result<std::vector<Entry>> Scan(const std::string& root) {
  std::vector<Entry> out;
  std::error_code ec;
  // A root that doesn't exist yet gives an empty list, not an error.
  if (!fs::is_directory(base::FsPath(root), ec)) return out;
  // Depth-first in lexical order, at most three folder levels down.
  std::function<void(const fs::path&, int)> walk = [&](const fs::path& dir, int depth) {
    std::vector<fs::directory_entry> children;
    std::error_code e2;
    for (auto it = fs::directory_iterator(dir, e2); !e2 && it != fs::directory_iterator(); it.increment(e2))
      children.push_back(*it);
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return base::Utf8Path(a.path().filename()) < base::Utf8Path(b.path().filename()); });
    for (const auto& c : children) {
      std::string name = base::Utf8Path(c.path().filename());
      std::error_code e3;
      if (c.is_directory(e3) && ResolvesWithin(root, base::Utf8Path(c.path()))) {
        // Root has depth 0, so customer, day and result folder are 1, 2 and 3. A manifest.json
        // directly in root is ignored.
        int d = depth + 1;
        if (d <= 3 && !name.starts_with(".") && name != kPackageFolder) walk(c.path(), d);
      } else if (name == "manifest.json" && depth >= 1) {
        out.push_back(readEntry(root, base::Utf8Path(dir)));
      }
    }
  };
  walk(base::FsPath(root), 0);
  // Times are compared as text, which matches their order in time when they share one format and
  // offset. An unreadable result has an empty time and goes last.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.collected_at != b.collected_at) return a.collected_at > b.collected_at;
    return a.dir < b.dir;
  });
  return out;
}

}  // namespace kestrov::results

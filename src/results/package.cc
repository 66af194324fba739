// The offline upload package: a zip of result folders with package.json.
#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/fs.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/locale.h"
#include "base/text.h"
#include "results/results.h"
#include "results/verify.h"

namespace kestrov::results {

namespace {


// One file as package.json records it. Size and digest describe the bytes copied into the zip, not
// the figures in the manifest; the role is filled in by the caller.
struct PackageFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string role;
};

struct PackageDevice {
  std::string dir;
  std::string log_type;
  std::vector<PackageFile> files;
};

// Text shrinks well and is deflated. Everything else, such as a snapshot that is already a zip, is
// stored as it is.
bool Deflated(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  return lower.ends_with(".json") || lower.ends_with(".txt") || lower.ends_with(".log");
}

base::Error ArchiveError(archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return base::Error::New(fmt::format("{}: {}", what, s ? s : "zip error"));
}

// Starts an entry; the caller then writes exactly size bytes of data. The compression call affects
// entries started after it, so it has to come before the header.
base::Error Header(archive* a, const std::string& name, int64_t size, time_t mtime) {
  if (Deflated(name)) {
    archive_write_zip_set_compression_deflate(a);
  } else {
    archive_write_zip_set_compression_store(a);
  }
  archive_entry* e = archive_entry_new();
  base::SetArchiveEntryPath(e, name);
  archive_entry_set_size(e, size);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, mtime, 0);
  int rc = archive_write_header(a, e);
  archive_entry_free(e);
  // A warning from libarchive counts as a failure too, since just ARCHIVE_OK passes.
  if (rc != ARCHIVE_OK) return ArchiveError(a, "打包 " + name);
  return {};
}

// Hashes the same buffers it hands to the archive, so the digest belongs to what was packed even
// if the file changes later. By the time a mismatch is found the entry is already in the zip, so
// after an error the caller must discard the whole archive. An empty expected digest skips the
// comparison.
base::Result<PackageFile> addFile(archive* a, const std::string& name, const std::string& path,
                                  const std::string& expected) {
  auto opened = base::OpenFd(path, base::kOpenRead);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  auto st = base::StatFd(fd);
  if (!st.ok()) {
    (void)base::CloseFd(fd);
    return base::Wrap(st.error(), path + "：");
  }
  if (base::Error e = Header(a, name, st->size, static_cast<time_t>(st->mtime_ns / 1'000'000'000))) {
    (void)base::CloseFd(fd);
    return e;
  }
  base::Sha256Writer sha;
  std::vector<char> buf(1 << 16);
  int64_t copied = 0;
  base::Error err;
  for (;;) {
    auto r = base::ReadFd(fd, buf.data(), buf.size());
    if (!r.ok()) {
      err = base::Errorf("打包 {}：{}", name, r.error());
      break;
    }
    if (*r == 0) break;
    const la_ssize_t n = static_cast<la_ssize_t>(*r);
    // A short count is an error as well as a negative one. It can come from a file that grew after
    // its size went into the header, which would otherwise be cut off unnoticed.
    if (archive_write_data(a, buf.data(), *r) != n) {
      err = base::Errorf("打包 {}：{}", name, ArchiveError(a, "write"));
      break;
    }
    (void)sha.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    copied += n;
  }
  (void)base::CloseFd(fd);
  if (err) return err;
  std::string digest = sha.HexDigest();
  if (!expected.empty() && !base::EqualFoldASCII(expected, digest))
    return base::Error::New(fmt::format("{} 的 SHA-256 与收集时记录的不一致，文件可能已损坏或被修改", name));
  return PackageFile{base::BaseName(path), copied, digest, ""};
}

// What the receiving side would reject in this result folder, or "": the
// manifest read as strictly as the verifier reads it, and names that make
// safe and distinct entries.
std::string wouldBeRejected(const Entry& e) {
  auto text = base::ReadFile(base::JoinPath(e.path, "manifest.json"));
  if (!text.ok()) return "manifest.json 无法读取";
  base::Json manifest;
  if (auto p = ReadManifestJSON(*text, "manifest.json", &manifest)) return p->message;
  if (!safeEntryName(base::BaseName(e.path)))
    return fmt::format("文件夹名 {} 不能放进离线上传包", base::Quote(base::BaseName(e.path)));
  // Starts with manifest.json because BuildPackage adds that entry itself. Names are compared
  // after safeName, so "a/log.txt" and "b/log.txt" both become "log.txt" and the second is
  // refused.
  std::set<std::string> names = {"manifest.json"};
  for (const File& f : e.files) {
    std::string name = safeName(f.name);
    if (!safeEntryName(name)) return fmt::format("文件名 {} 不能放进离线上传包", base::Quote(f.name));
    if (!names.insert(name).second) return fmt::format("manifest.json 里的文件 {} 重复", name);
  }
  return "";
}

}  // namespace

// Takes at most 40 characters, counted as code points so that none is cut in half. " A/B 医院. " is
// trimmed, becomes "A-B-医院." and loses its final dot: "A-B-医院". A name of nothing but dots and
// dashes gives "", which the caller must handle.
std::string safePart(std::string_view customer) {
  std::string_view t = base::TrimSpace(customer);
  std::string out;
  size_t kept = 0;
  while (!t.empty() && kept < 40) {
    base::DecodedRune d = base::DecodeRune(t);
    std::string_view piece = t.substr(0, d.size);
    t.remove_prefix(d.size);
    bool invalid = d.rune == base::kRuneError && d.size == 1;
    if (!invalid && (d.rune < 0x20 || d.rune == ' ' || std::u32string_view(U"<>:\"/\\|?*").find(d.rune) != std::u32string_view::npos)) {
      out += '-';
    } else {
      out.append(piece);
    }
    ++kept;
  }
  size_t b = out.find_first_not_of(".-");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(".-") - b + 1);
}

// Checks the whole selection before it creates anything on disk. It then writes a .part file, adds
// package.json last, and gives the file its final name once all steps have worked. The first error
// is kept and the .part file is removed.
base::Result<PackageResult> BuildPackage(const std::string& root, const std::vector<std::string>& selected,
                                         const std::string& tool_name, const std::string& tool_version,
                                         base::SysTime now) {
  if (selected.empty()) return base::Error::New("请先选择要打包的结果");
  std::vector<Entry> entries;
  std::set<std::string> names;
  for (const std::string& sel : selected) {
    std::string full = base::Utf8Path((base::FsPath(root) / base::FsPath(sel)).lexically_normal());
    // Within accepts root itself, so a selection such as "." is refused separately. The "." test
    // is there for paths that differ from root by just a trailing slash, which lexically_normal
    // keeps.
    if (!Within(root, full) || base::FsPath(full).lexically_normal() == base::FsPath(root).lexically_normal() ||
        base::FsPath(root).lexically_normal().lexically_relative(base::FsPath(full)) == "." ||
        !ResolvesWithin(root, full))
      return base::Error::New(fmt::format("{} 不在保存位置里", base::Quote(sel)));
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    Entry e = readEntry(root, full);
    if (!e.problem.empty()) return base::Error::New(fmt::format("{}：{}", e.dir, e.problem));
    if (std::string p = wouldBeRejected(e); !p.empty()) return base::Error::New(fmt::format("{}：{}", e.dir, p));
    // The bare folder name becomes the top folder in the zip, without customer and day. Equal
    // names from two days would therefore mix their files.
    std::string name = base::BaseName(full);
    if (!names.insert(name).second)
      return base::Error::New(fmt::format("选中的结果里有两个同名文件夹 {}，请分开打包", name));
    entries.push_back(std::move(e));
  }
  for (const Entry& e : entries) {
    if (e.customer != entries.front().customer)
      return base::Error::New("一个离线上传包只能包含一个客户的结果，请按客户分开打包");
  }
  std::string package_id = base::NewUUID();
  std::string folder = base::JoinPath(root, kPackageFolder);
  TRY(base::MkdirAll(folder, 0755));
  std::string customer_part = safePart(entries.front().customer);
  // The start of the UUID tells apart packages made for one customer in the same minute.
  std::string file_name = fmt::format("Kestrovan{}-{}-{}.zip", customer_part.empty() ? "" : "-" + customer_part,
                                      base::LocalYYYYMMDD_HHMM(now), package_id.substr(0, 8));
  std::string path = base::JoinPath(folder, file_name);
  // Lies in the same folder as the final file, so the replacement at the end stays on one file
  // system. A half-written package never carries the .zip name.
  std::string part = path + ".part";
  auto opened = base::OpenFd(part, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0644);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;

  base::ScopedUTF8Locale utf8;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Names are marked as UTF-8 whatever the process locale is.
  archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  archive_write_set_bytes_per_block(a, 4096);
  // Ends the output where the zip ends, instead of padding it to a full 4096-byte block.
  archive_write_set_bytes_in_last_block(a, 1);
  base::Error err;
  // From here on an error is stored, not returned, because the archive and the descriptor still
  // have to be released below.
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) err = ArchiveError(a, "zip");
  std::vector<std::string> batch_ids;
  std::vector<PackageDevice> devices;
  for (const Entry& e : entries) {
    if (err) break;
    if (!e.batch_id.empty() && std::find(batch_ids.begin(), batch_ids.end(), e.batch_id) == batch_ids.end())
      batch_ids.push_back(e.batch_id);
    PackageDevice dev;
    dev.dir = base::BaseName(e.path);
    dev.log_type = base::StringOr(e.log, "type");
    // The empty digest skips the check for the manifest. The digest computed while copying goes
    // into package.json.
    auto manifest = addFile(a, dev.dir + "/manifest.json", base::JoinPath(e.path, "manifest.json"), "");
    if (!manifest.ok()) {
      err = manifest.error();
      break;
    }
    manifest->role = "manifest";
    dev.files.push_back(*manifest);
    for (const File& f : e.files) {
      // Must be the same mapping as in wouldBeRejected, or the names written would not be the
      // names checked.
      std::string name = safeName(f.name);
      auto rec = addFile(a, dev.dir + "/" + name, base::JoinPath(e.path, name), f.sha256);
      if (!rec.ok()) {
        err = rec.error();
        break;
      }
      rec->role = f.role;
      dev.files.push_back(*rec);
    }
    devices.push_back(std::move(dev));
  }
  // Comes after the files because their sizes and digests are known only once they have been
  // copied.
  if (!err) {
    base::OrderedJson p;
    p["schema"] = kPackageSchema;
    p["package_id"] = package_id;
    p["created_at"] = base::FormatRFC3339(now);
    p["tool"]["name"] = tool_name;
    p["tool"]["version"] = tool_version;
    p["customer"] = entries.front().customer;
    p["batch_ids"] = batch_ids;
    p["devices"] = base::OrderedJson::array();
    for (const auto& d : devices) {
      base::OrderedJson dj;
      dj["dir"] = d.dir;
      dj["log_type"] = d.log_type;
      dj["files"] = base::OrderedJson::array();
      for (const auto& f : d.files) {
        base::OrderedJson fj;
        fj["name"] = f.name;
        fj["size"] = f.size;
        fj["sha256"] = f.sha256;
        fj["role"] = f.role;
        dj["files"].push_back(fj);
      }
      p["devices"].push_back(dj);
    }
    std::string text = base::MarshalIndent(p);
    err = Header(a, "package.json", static_cast<int64_t>(text.size()), std::chrono::system_clock::to_time_t(now));
    if (!err && archive_write_data(a, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
      err = ArchiveError(a, "package.json");
  }
  // Closing writes the central directory, so it can fail even when every entry went in.
  if (archive_write_close(a) != ARCHIVE_OK && !err) err = ArchiveError(a, "zip");
  archive_write_free(a);
  int64_t size = 0;
  // Flushes the data before the rename, so that a crash doesn't leave the final name on an
  // incomplete file.
  if (!err) err = base::SyncFd(fd);
  if (!err) {
    // The descriptor is still open, as libarchive doesn't close one passed to
    // archive_write_open_fd. The size now includes the central directory.
    auto st = base::StatFd(fd);
    if (st.ok()) {
      size = st->size;
    } else {
      err = st.error();
    }
  }
  if (base::Error c = base::CloseFd(fd); c && !err) err = c;
  if (!err) err = base::AtomicReplace(part, path);
  if (err) {
    (void)base::RemoveFile(part);
    return err;
  }
  return PackageResult{path, size, static_cast<int>(entries.size())};
}

}  // namespace kestrov::results

// Masked copies of offline upload packages: verified, unpacked into a
// private folder, each device masked as a result folder, packed anew.
#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "base/fs.h"
#include "base/ids.h"
#include "base/locale.h"
#include "base/text.h"
#include "mask/copy.h"
#include "results/results.h"
#include "results/verify.h"

namespace kestrov::mask {

namespace {

namespace fs = std::filesystem;

base::Result<results::Verification> Verified(const std::string& package) {
  auto v = results::VerifyPackage(package);
  if (!v.ok()) return v.error();
  if (!v->OK())
    return base::Errorf("离线上传包校验不通过，不能脱敏：{}", v->problems.front().message);
  return v;
}

// Unpacks the package's device folders (under its prefix) into dir.
base::Error Unpack(const std::string& package, const std::string& prefix, const std::string& dir) {
  base::ScopedUTF8Locale utf8;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (base::ArchiveReadOpenPath(a.get(), package, 1 << 16) != ARCHIVE_OK) return results::ErrNotZip();
  archive_entry* e = nullptr;
  for (int rc; (rc = archive_read_next_header(a.get(), &e)) != ARCHIVE_EOF;) {
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Errorf("离线上传包已损坏：{}", archive_error_string(a.get()));
    std::string name = base::ArchiveEntryPath(e);
    if (!name.starts_with(prefix) || archive_entry_filetype(e) != AE_IFREG) continue;
    name = name.substr(prefix.size());
    if (name == "package.json") continue;
    const auto parts = base::Split(name, '/');
    // The verifier has checked every name; a device folder holds files only.
    if (parts.size() != 2 || !results::safeEntryName(std::string(parts[0])) ||
        !results::safeEntryName(std::string(parts[1])))
      continue;
    const std::string folder = base::JoinPath(dir, std::string(parts[0]));
    TRY(base::MkdirAll(folder, 0700));
    auto fd = base::OpenFd(base::JoinPath(folder, std::string(parts[1])),
                           base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
    if (!fd.ok()) return fd.error();
    base::Error err;
    char buf[65536];
    la_ssize_t n;
    while (!err && (n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
      err = base::WriteFd(*fd, std::string_view(buf, static_cast<size_t>(n)));
    if (base::Error c = base::CloseFd(*fd); !err) err = c;
    if (err) return err;
  }
  return {};
}

}  // namespace

base::Result<std::string> PackageCustomer(const std::string& package) {
  auto v = Verified(package);
  if (!v.ok()) return v.error();
  return v->package ? base::StringOr(*v->package, "customer") : "";
}

base::Result<PackageReport> MaskPackage(const std::string& package, const std::string& out_dir,
                                        const std::string& data_dir, const CopyOptions& options,
                                        const std::string& tool_name, const std::string& tool_version) {
  auto v = Verified(package);
  if (!v.ok()) return v.error();
  const std::string customer = v->package ? base::StringOr(*v->package, "customer") : "";
  auto map = LoadMap(data_dir, customer);
  if (!map.ok()) return map.error();

  // A private working folder beside the output, removed whatever happens.
  TRY(base::MkdirAll(out_dir, 0755));
  const std::string work = base::JoinPath(out_dir, ".masking-" + base::NewUUID().substr(0, 8));
  TRY(base::MkdirAll(work, 0700));
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)base::RemoveAll(dir); }
  } cleanup{work};
  const std::string plain = base::JoinPath(work, "in"), masked = base::JoinPath(work, "out");
  TRY(base::MkdirAll(plain, 0700));
  TRY(base::MkdirAll(masked, 0700));
  TRY(Unpack(package, v->prefix, plain));

  PackageReport report;
  std::vector<std::string> selected;
  std::error_code ec;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(base::FsPath(plain), ec))
    if (entry.is_directory(ec)) folders.push_back(base::Utf8Path(entry.path()));
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    auto copy = MaskResultFolder(folder, masked, *map, options);
    if (!copy.ok()) return base::Errorf("{}：{}", base::BaseName(folder), copy.error());
    for (size_t k = 0; k < report.counts.size(); ++k) report.counts[k] += copy->counts[k];
    for (auto& u : copy->unmasked) report.unmasked.push_back({base::BaseName(copy->path) + "/" + u.first, u.second});
    selected.push_back(base::BaseName(copy->path));
  }
  auto built = results::BuildPackage(masked, selected, tool_name, tool_version, std::chrono::system_clock::now());
  if (!built.ok()) return built.error();
  const std::string to = base::JoinPath(out_dir, base::BaseName(built->path));
  fs::rename(base::FsPath(built->path), base::FsPath(to), ec);
  if (ec) return base::Errorf("无法保存脱敏后的离线上传包：{}", ec.message());
  TRY(SaveMap(data_dir, customer, *map));
  report.path = to;
  return report;
}

}  // namespace kestrov::mask

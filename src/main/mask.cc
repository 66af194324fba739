// The mask and unmask commands: a masked copy of a result folder (or of
// every result folder under a folder) or of an offline upload package, and
// the customer's values put back into a text that came back from a vendor.
#include <fmt/format.h>

#include <algorithm>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "main/cli.h"
#include "main/commands.h"
#include "mask/copy.h"
#include "mask/mask.h"
#include "results/results.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kMaskUsage =
    "用法：kestrovan-center mask --out <文件夹> [选项] <结果文件夹或离线上传包>\n\n"
    "做一份脱敏副本交给厂商：地址、MAC 地址、主机名和域名、账号、客户名称（可选序列号和自定义词）换成不会与真实数据"
    "混淆的替代值，同一个值在每个文件里换成同一个替代值。原来的结果不会被改动。\n"
    "替代值与真实值的对照表按客户加密保存在数据文件夹里，不会进入副本；用 unmask 可以把替代值换回来。\n\n选项：\n";

constexpr std::string_view kUnmaskUsage =
    "用法：kestrovan-center unmask --customer <客户> [选项] <文件或 ->\n\n"
    "把厂商回复里的替代值（如 host-0007、198.18.3.7）换回这个客户的真实值，输出到屏幕；- 表示从标准输入读取。\n\n"
    "选项：\n";

int Usage(base::FlagSet& fs, std::span<const std::string> args, bool& done) {
  base::Error e = fs.Parse(args);
  done = true;
  if (base::Is(e, base::ErrHelp())) return 0;
  if (e) return 2;
  done = false;
  return 0;
}

std::string Counts(const std::array<size_t, mask::kKindCount>& counts, mask::Kinds kinds) {
  std::vector<std::string> parts;
  for (int k = 0; k < mask::kKindCount; ++k)
    if (kinds.Has(static_cast<mask::Kind>(k)))
      parts.push_back(fmt::format("{} {}", mask::KindText(static_cast<mask::Kind>(k)), counts[static_cast<size_t>(k)]));
  return base::Join(parts, "，");
}

}  // namespace

int runMask(const base::Context&, std::span<const std::string> args, base::Reader&, base::Writer& out,
            base::Writer& err) {
  base::FlagSet fs("mask", err);
  fs.SetUsageText(std::string(kMaskUsage));
  std::string* to = fs.String("out", "", "脱敏副本放到的文件夹");
  std::string* kinds_text = fs.String("kinds", mask::Kinds::Default().Names(),
                                      "要脱敏的类别：ip、mac、host、user、customer、serial、words，逗号分隔");
  std::string* words = fs.String("words", "", "另外要脱敏的词，逗号分隔（类别 words）");
  bool* drop = fs.Bool("drop", false, "无法脱敏的文件（厂商二进制格式、加密压缩包）不放进副本（默认按原样保留并在说明里列出）");
  std::string* data = fs.String("data", "", "数据文件夹（对照表保存在这里；默认与界面相同）");
  bool done = false;
  if (int code = Usage(fs, args, done); done) return code;
  if (fs.Args().size() != 1) {
    (void)err.Write(fs.Args().empty() ? "请指定要脱敏的结果文件夹或离线上传包\n" : "一次只能指定一个结果文件夹或离线上传包\n");
    return 2;
  }
  if (to->empty()) {
    base::Print(err, "请用 --out 指定脱敏副本放到的文件夹\n");
    return 2;
  }
  auto kinds = mask::ParseKinds(*kinds_text);
  if (!kinds.ok()) {
    base::Print(err, "{}\n", kinds.error().Text());
    return 2;
  }
  mask::CopyOptions options;
  options.kinds = *kinds;
  options.drop_unmaskable = *drop;
  for (std::string_view w : base::Split(*words, ','))
    if (!base::TrimSpace(w).empty()) options.words.emplace_back(base::TrimSpace(w));
  if (!options.words.empty()) options.kinds.Set(mask::Kind::kWords);
  auto dir = resolveDataDir(*data);
  if (!dir.ok()) {
    base::Print(err, "{}\n", dir.error().Text());
    return 1;
  }
  const std::string& src = fs.Args()[0];
  auto info = base::StatPath(src);
  if (!info.ok()) {
    base::Print(err, "找不到 {}\n", src);
    return 1;
  }

  if (!info->is_dir) {
    auto r = mask::MaskPackage(src, *to, *dir, options, std::string(buildinfo::kProduct),
                               std::string(buildinfo::kVersion));
    if (!r.ok()) {
      base::Print(err, "{}\n", r.error().Text());
      return 1;
    }
    base::Print(out, "已保存脱敏后的离线上传包 {}\n已脱敏：{}\n", r->path, Counts(r->counts, options.kinds));
    for (const auto& [name, why] : r->unmasked) base::Print(out, "未脱敏：{}（{}）\n", name, why);
    return 0;
  }

  // A result folder, or every result folder under the folder.
  std::string root;
  std::vector<std::string> dirs;
  if (base::StatPath(base::JoinPath(src, "manifest.json")).ok()) {
    std::string folder = base::Utf8Path(base::FsPath(src).lexically_normal());
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    root = base::Utf8Path(base::FsPath(folder).parent_path());
    dirs.push_back(base::BaseName(folder));
  } else {
    root = src;
    auto found = results::Scan(src);
    if (found.ok()) {
      for (const auto& e : *found) {
        std::string rel = base::Utf8Path(base::FsPath(e.path).lexically_relative(base::FsPath(src)));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        dirs.push_back(rel);
      }
    }
    if (dirs.empty()) {
      base::Print(err, "{} 不是结果文件夹，里面也没有收集结果（找不到 manifest.json）\n", src);
      return 1;
    }
  }
  auto copied = mask::MaskResults(root, dirs, *to, *dir, options);
  if (!copied.ok()) {
    base::Print(err, "{}\n", copied.error().Text());
    return 1;
  }
  for (const auto& r : copied->copies) {
    base::Print(out, "已保存脱敏副本 {}\n已脱敏：{}\n", r.path, Counts(r.counts, options.kinds));
    for (const auto& [name, why] : r.unmasked)
      base::Print(out, "{}：{}（{}）\n", *drop ? "已略去" : "未脱敏，按原样保留", name, why);
  }
  return 0;
}

int runUnmask(const base::Context&, std::span<const std::string> args, base::Reader& in, base::Writer& out,
              base::Writer& err) {
  base::FlagSet fs("unmask", err);
  fs.SetUsageText(std::string(kUnmaskUsage));
  std::string* customer = fs.String("customer", "", "替代值属于哪个客户");
  std::string* data = fs.String("data", "", "数据文件夹（对照表保存在这里；默认与界面相同）");
  std::string* csv = fs.String("export", "", "把这个客户的对照表导出为 CSV 文件（不需要再给文件）");
  bool done = false;
  if (int code = Usage(fs, args, done); done) return code;
  if (customer->empty()) {
    base::Print(err, "请用 --customer 指定客户\n");
    return 2;
  }
  if (csv->empty() && fs.Args().size() != 1) {
    base::Print(err, "请指定一个文件，或用 - 从标准输入读取\n");
    return 2;
  }
  auto dir = resolveDataDir(*data);
  if (!dir.ok()) {
    base::Print(err, "{}\n", dir.error().Text());
    return 1;
  }
  auto map = mask::LoadMap(*dir, *customer);
  if (!map.ok()) {
    base::Print(err, "{}\n", map.error().Text());
    return 1;
  }
  if (map->size() == 0) {
    base::Print(err, "客户 {} 还没有脱敏对照表（没有做过脱敏副本）\n", base::Quote(*customer));
    return 1;
  }
  if (!csv->empty()) {
    // With a byte order mark, so that spreadsheets read it as UTF-8.
    if (base::Error e = base::WriteFileMode(*csv, "\xEF\xBB\xBF" + map->CSV(), 0600)) {
      base::Print(err, "写入 {} 失败：{}\n", *csv, e.Text());
      return 1;
    }
    base::Print(out, "已导出对照表 {}（请妥善保管：它和原始数据一样敏感）\n", *csv);
    return 0;
  }
  std::string text;
  if (fs.Args()[0] == "-") {
    char buf[65536];
    for (;;) {
      auto n = in.Read(std::span<char>(buf, sizeof buf));
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
      if (text.size() > (256u << 20)) {
        base::Print(err, "输入太大（超过 256 MB）\n");
        return 1;
      }
    }
  } else {
    auto read = base::ReadFile(fs.Args()[0]);
    if (!read.ok()) {
      base::Print(err, "读不出 {}：{}\n", fs.Args()[0], read.error().Text());
      return 1;
    }
    text = std::move(*read);
  }
  (void)out.Write(map->Unmask(text));
  return 0;
}

}  // namespace kestrov::cmd

// The verify command: checks an offline upload package.
#include "base/flags.h"
#include "base/json.h"
#include "main/commands.h"
#include "results/verify.h"

namespace kestrov::cmd {

namespace {

constexpr std::string_view kVerifyUsage =
    "用法：kestrovan-center verify [选项] <离线上传包.zip>\n\n"
    "检查离线上传包是否完整：每个文件的大小和 SHA-256、manifest 和 package.json 是否一致。\n"
    "拷到 U 盘或别的电脑后可以再检查一次。网站收包时做同样的检查。\n\n选项：\n";

}  // namespace

// Exit code 0 means an intact package or a request for help, 1 a file that has problems, is no
// package or cannot be opened, and 2 wrong usage.
int runVerify(std::span<const std::string> args, base::Writer& out, base::Writer& err) {
  base::FlagSet fs("verify", err);
  fs.SetUsageText(std::string(kVerifyUsage));
  bool* json = fs.Bool("json", false, "以 JSON 输出检查结果，result 为 ok、problems、not_package 或 not_zip");
  // Options may stand before or after the path.
  std::vector<std::string> rest(args.begin(), args.end()), paths;
  // Each pass parses up to the first path, sets it aside and goes on with the rest. "a.zip -json
  // b.zip" gives a.zip, then the option and b.zip, and so two paths. One argument fewer is left
  // each time, so the loop ends.
  for (;;) {
    base::Error e = fs.Parse(rest);
    if (base::Is(e, base::ErrHelp())) return 0;
    if (e) return 2;
    if (fs.Args().empty()) break;
    paths.push_back(fs.Args().front());
    rest.assign(fs.Args().begin() + 1, fs.Args().end());
  }
  if (paths.size() != 1) {
    base::Print(err, "请指定一个离线上传包，例如：kestrovan-center verify Kestrovan-示例客户-20261120-1430-5d0c8e1a.zip\n");
    return 2;
  }
  auto v = results::VerifyPackage(paths[0]);
  std::string result;
  if (!v.ok()) {
    // These two errors are answers about the file, so they go to out, as text or JSON. Any other
    // error means no check took place: it goes to err, and --json gets no document.
    if (base::Is(v.error(), results::ErrNotZip())) {
      result = "not_zip";
    } else if (base::Is(v.error(), results::ErrNotPackage())) {
      result = "not_package";
    } else {
      base::Print(err, "{}\n", v.error().Text());
      return 1;
    }
  } else {
    result = v->OK() ? "ok" : "problems";
  }
  if (*json) {
    base::OrderedJson j;
    j["result"] = result;
    if (!v.ok()) {
      j["message"] = v.error().Text();
    } else {
      base::OrderedJson verification = v->ToJson();
      // The fields are merged in beside result instead of being nested under a key of their own.
      for (auto& [k, val] : verification.items()) j[k] = val;
    }
    (void)out.Write(base::MarshalIndent(j));
  } else if (!v.ok()) {
    base::Print(out, "{}\n", v.error().Text());
  } else if (!v->OK()) {
    base::Print(out, "发现 {} 个问题：\n", v->problems.size());
    for (const auto& p : v->problems) base::Print(out, "  - {}\n", p.message);
    base::Print(out, "\n有问题的设备网站不会接收。可以回到收集结果里重新打包；文件本身损坏时需要重新收集。\n");
  } else {
    // The manifest is read only in this branch, after OK() has confirmed the package.
    const base::Json& p = *v->package;
    std::string customer = p["customer"].get<std::string>();
    base::Print(out, "离线上传包没有问题：{} 台设备，{}，打包时间 {}。\n", p["devices"].size(),
                customer.empty() ? std::string("没有填客户") : "客户“" + customer + "”", p["created_at"].get<std::string>());
    for (const auto& d : p["devices"]) base::Print(out, "  {}  {}\n", d["dir"].get<std::string>(), d["log_type"].get<std::string>());
  }
  return result == "ok" ? 0 : 1;
}

}  // namespace kestrov::cmd

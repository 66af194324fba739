// The command line: dispatch, help, version and the shared option parsing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/flags.h"
#include "base/io.h"

namespace kestrov::cmd {

inline constexpr std::string_view kHelpText =
    "Kestrovan中心：服务器、存储、网络设备日志一键收集与巡检工具\n"
    "\n"
    "用法：\n"
    "  kestrovan-center               启动本机界面（与 ui 相同）\n"
    "  kestrovan-center ui [选项]      启动本机界面\n"
    "  kestrovan-center probe [选项]   只读探测一台设备的 Redfish 接口，可保存诊断记录\n"
    "  kestrovan-center collect [选项] 对一台设备一键收集日志包（服务器：华为、超聚变、浪潮、联想、Dell、HPE，其他走标准 Redfish；\n"
    "                                  网络设备加 --type network；群晖 NAS 加 --type storage）\n"
    "  kestrovan-center inspect [选项] 对一台服务器做 OS 巡检（SSH 上传脚本、root/sudo 运行、取回结果）\n"
    "  kestrovan-center version       显示版本\n"
    "  kestrovan-center verify <文件>  检查离线上传包是否完整（拷到 U 盘或别的电脑后可以再查一次）\n"
    "  kestrovan-center report [选项]  用已收集的结果生成巡检报告（HTML 和 Excel，不连网）\n"
    "  kestrovan-center mask [选项]    给结果文件夹或离线上传包做脱敏副本（地址、主机名、账号、客户名换成替代值）\n"
    "  kestrovan-center unmask [选项]  把厂商回复里的替代值换回客户的真实值\n"
    "\n"
    "查看子命令的选项：kestrovan-center <子命令> -h\n";

// 0 (no console), 1 (the parent's) or 2 (one of its own) for these
// arguments (the ones after the program name).
int consoleNeedOf(std::span<const std::string> args);

// Chooses and runs the command; returns the exit code: 0 success, help or
// version; 1 the command ran and failed; 2 usage error.
int run(std::span<const std::string> args, base::Reader& in, base::Writer& out,
        base::Writer& err);

// Parses a command's options. handled=true means the command is over and
// code is its exit code (0 after -h, 2 after a parse error or extra
// arguments); handled=false means go on.
struct FlagsOutcome {
  bool handled;
  int code;
};
FlagsOutcome parseFlags(base::FlagSet& flags, std::span<const std::string> args,
                        base::Writer& err);

// Process entry: console, run, the pause before a console window closes.
int Main(int argc, char** argv);

}  // namespace kestrov::cmd

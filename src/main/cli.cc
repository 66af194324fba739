/*
 * Turns process arguments into one command run and an exit code. Main prepares the console first,
 * then wraps descriptors 0, 1 and 2 and hands them to run, which looks the command up in a table
 * and calls it with the arguments that remain. Commands share one signature and get their streams
 * and an interruptible context as parameters, so run can be driven with in-memory streams. The
 * console choice is made by a separate scan of the same arguments, so its idea of the default
 * command must stay in step with run's.
 */
#include "main/cli.h"


#include <functional>
#include <vector>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "main/commands.h"
#include "platform/platform.h"

namespace kestrov::cmd {

namespace {

bool startsWithDash(const std::string& s) { return !s.empty() && s[0] == '-'; }

using Command = std::function<int(const base::Context&, std::span<const std::string>,
                                  base::Reader&, base::Writer&, base::Writer&)>;

int versionCommand(const base::Context&, std::span<const std::string>, base::Reader&,
                   base::Writer& out, base::Writer&) {
  base::Print(out, "{}\n", buildinfo::Get().String());
  return 0;
}

int helpCommand(const base::Context&, std::span<const std::string>, base::Reader&,
                base::Writer& out, base::Writer&) {
  (void)out.Write(kHelpText);
  return 0;
}

}  // namespace

int consoleNeedOf(std::span<const std::string> args) {
  if (args.empty()) return platform::kNoConsole;
  const std::string& first = args[0];
  // Checked before any option, so "probe -h" still gets a console of its own.
  if (first == "probe" || first == "collect" || first == "inspect") return platform::kOwnConsole;
  std::span<const std::string> rest;
  if (first == "ui") {
    rest = args.subspan(1);
  } else if (!startsWithDash(first)) {
    return platform::kAttachParent;
  } else {
    rest = args;
  }
  for (const std::string& arg : rest) {
    // Bare words are skipped because they may be option values: in "-data h" the "h" must not
    // count as a help request.
    if (!startsWithDash(arg)) continue;
    std::string_view name = arg;
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    // Only the name counts, not the value: "-no-open=false" is cut to "no-open" and still attaches
    // to the parent.
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help" || name == "no-open") return platform::kAttachParent;
  }
  return platform::kNoConsole;
}

FlagsOutcome parseFlags(base::FlagSet& flags, std::span<const std::string> args,
                        base::Writer& err) {
  base::Error e = flags.Parse(args);
  // Help arrives as an error value too, so it must be tested before the general check or -h would
  // exit with 2.
  if (base::Is(e, base::ErrHelp())) return {true, 0};
  if (e) return {true, 2};
  if (!flags.Args().empty()) {
    std::string joined;
    for (const std::string& a : flags.Args()) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    base::Print(err, "多余的参数：{}\n", joined);
    return {true, 2};
  }
  return {false, 0};
}

int run(std::span<const std::string> args, base::Reader& in, base::Writer& out,
        base::Writer& err) {
  // Only the first argument is tested here. "-v -h" falls through to the ui command, which then
  // shows its own options.
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    (void)out.Write(kHelpText);
    return 0;
  }
  std::string name = "ui";
  std::span<const std::string> rest = args;
  if (!args.empty() && !startsWithDash(args[0])) {
    name = args[0];
    rest = args.subspan(1);
  }

  // Lives until run returns, so the reference taken from it stays valid for the whole command.
  platform::InterruptContext interrupt{base::Context()};
  const base::Context& ctx = interrupt.ctx();

  static const std::vector<std::pair<std::string_view, Command>> commands = {
      {"ui", runUI},
      {"help", helpCommand},
      {"probe", runProbe},
      {"verify", [](const base::Context&, std::span<const std::string> a, base::Reader&, base::Writer& o,
                    base::Writer& e) { return runVerify(a, o, e); }},
      {"collect", runCollect},
      {"inspect", runInspect},
      {"report", runReport},
      {"mask", runMask},
      {"unmask", runUnmask},
      {"version", versionCommand},
  };
  for (const auto& [command_name, command] : commands) {
    if (command_name == name) return command(ctx, rest, in, out, err);
  }
  // Quoting keeps an empty or oddly spaced name visible: an empty argument is shown as "".
  base::Print(err, "未知命令 {}。\n\n{}", base::Quote(name), kHelpText);
  return 2;
}

int Main(int argc, char** argv) {
  platform::PrepareProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  int need = consoleNeedOf(args);
  bool allocated = platform::PrepareConsole(need);
  base::FdReader in(0);
  base::FdWriter out(1);
  base::FdWriter err(2);
  int code = run(args, in, out, err);
  // A console allocated for this process pauses after success as well; otherwise the pause needs
  // both a failure and a console that the process owns.
  if (allocated || (code != 0 && platform::OwnsConsole())) {
    (void)err.Write("\n按回车键关闭窗口……");
    (void)base::ReadLine(in);
  }
  return code;
}

}  // namespace kestrov::cmd

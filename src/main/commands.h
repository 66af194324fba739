// The command handlers the dispatch table calls.
#pragma once

#include <span>
#include <string>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "collect/collect.h"

namespace kestrov::cmd {

int runProbe(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
             base::Writer& out, base::Writer& err);

// verify takes no context and no standard input.
int runVerify(std::span<const std::string> args, base::Writer& out, base::Writer& err);

// The interface: the default command.
int runUI(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
          base::Writer& out, base::Writer& err);

// The data folder: the option, else the default folder (where older
// releases' files are copied in first); created owner-only.
base::Result<std::string> resolveDataDir(const std::string& option);
// The interface's log: kestrovan-center.log in dir (an oversized one is
// first moved aside), each line also written to err when it can be seen.
// The function closes the file.
std::pair<std::unique_ptr<base::Writer>, std::function<void()>> openLog(const std::string& dir,
                                                                        base::Writer& err);

int runCollect(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
               base::Writer& out, base::Writer& err);

// What collect hands over for a network device.
struct NetInputs {
  std::string host, user;
  bool enable = false;
  std::string host_key, out_dir, customer, record;
  base::Duration timeout{0};
};
int runNetCollect(const base::Context& ctx, base::Reader& in, base::Writer& out, base::Writer& err,
                  const NetInputs& inputs);

// What collect hands over for a Synology NAS.
struct NASInputs {
  std::string host, user, host_key;
  std::string key;  // private key file, or empty
  std::string out_dir, customer, record;
  base::Duration timeout{0};
  bool skip_archive = false;
};
int runNASCollect(const base::Context& ctx, base::Reader& in, base::Writer& out, base::Writer& err,
                  const NASInputs& inputs);

// report: the site health report of collected results.
int runReport(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
              base::Writer& out, base::Writer& err);

// Masked copies of result folders and upload packages; the customer's
// values put back into text.
int runMask(const base::Context& ctx, std::span<const std::string> args, base::Reader& in, base::Writer& out,
            base::Writer& err);
int runUnmask(const base::Context& ctx, std::span<const std::string> args, base::Reader& in, base::Writer& out,
              base::Writer& err);

// inspect, and the systems it has a script for ("linux").
int runInspect(const base::Context& ctx, std::span<const std::string> args, base::Reader& in,
               base::Writer& out, base::Writer& err);
std::string scriptList();

// Fills a session record's note, tool and time before it is saved.
template <class Record>
void stampRecord(Record& r, std::string note, std::string tool) {
  r.note = std::move(note);
  r.tool = std::move(tool);
  r.recorded_at = base::FormatRFC3339(std::chrono::system_clock::now());
}

// Prints each new progress event as "HH:MM:SS [stage] message（NN%）".
std::function<void(const collect::Event&)> progressPrinter(base::Writer& out);
// terminal: transfer events rewrite one line; otherwise they are plain lines,
// at most one every ten seconds.
std::function<void(const collect::Event&)> progressPrinter(base::Writer& out, bool terminal);
// "512 KB" below 1 MiB, else "1.5 MB".
std::string sizeText(int64_t bytes);

}  // namespace kestrov::cmd

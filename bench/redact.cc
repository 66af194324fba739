// The line redactor on 100 MB of a large switch's diagnostic output, against
// the same bytes only split into lines and copied (the floor any line-wise
// filter pays), in the same run. Reports MB/s on one core and peak RSS.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "bench/measure.h"
#include "collect/netdev/redact.h"

using namespace kestrov;
using Clock = std::chrono::steady_clock;

namespace {

// Splits into lines and copies each, like the redactor minus the masking.
class LineCopy final : public base::Writer {
 public:
  explicit LineCopy(base::Writer& out) : out_(out) {}
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      size_t n = nl == std::string_view::npos ? data.size() : nl + 1;
      line_.assign(data.substr(0, n));
      (void)out_.Write(line_);
      data.remove_prefix(n);
    }
    return {};
  }

 private:
  base::Writer& out_;
  std::string line_;
};

}  // namespace

int main() {
  // One block of "show tech-support": mostly counters and tables, a few
  // configuration lines with secrets.
  std::string block;
  for (int i = 0; i < 40; ++i) {
    block += fmt::format("GigabitEthernet1/0/{} is up, line protocol is up (connected)\r\n", i);
    block += "  5 minute input rate 1234000 bits/sec, 1520 packets/sec\r\n";
    block += fmt::format("     {} packets input, {} bytes, 0 no buffer\r\n", 1000000 + i, 987654321 + i);
  }
  block += "enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0\r\n";
  block += "snmp-server community PUBLIC RO\r\n";
  block += "username admin privilege 15 password 0 Plain Secret\r\n";
  block += " key-string 7 0822455D0A16\r\n";
  const size_t total = 100u << 20;
  const size_t chunk = 32 * 1024;  // as the terminal hands output on

  auto run = [&](auto make_writer) {
    bench::CountingSink sink;
    auto t0 = Clock::now();
    size_t fed = 0;
    {
      auto w = make_writer(sink);
      std::string buf;
      while (fed < total) {
        buf.clear();
        while (buf.size() < chunk) buf += block;
        (void)w->Write(buf);
        fed += buf.size();
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::make_pair(static_cast<double>(fed) / 1e6 / s, sink.bytes);
  };

  netdev::Redactor redactor;
  auto [masked_rate, masked_bytes] = run([&](bench::CountingSink& s) {
    struct W : base::Writer {
      W(bench::CountingSink& sink, netdev::Redactor& r) : w(sink, r) {}
      ~W() override { (void)w.Flush(); }
      base::Error Write(std::string_view d) override { return w.Write(d); }
      netdev::RedactingWriter w;
    };
    return std::make_unique<W>(s, redactor);
  });
  auto [copy_rate, copy_bytes] = run([](bench::CountingSink& s) { return std::make_unique<LineCopy>(s); });
  fmt::print("redactor on {} MB of diagnostic output ({} MB out), one core:\n", total >> 20, masked_bytes >> 20);
  fmt::print("  masked {:.0f} MB/s   line copy {:.0f} MB/s   ratio {:.2f}   goal 200 MB/s   ratio {:.2f}\n",
             masked_rate, copy_rate, masked_rate / copy_rate, masked_rate / 200.0);
  fmt::print("  peak RSS {:.1f} MiB; rules used:", bench::PeakRssKiB() / 1024.0);
  for (const auto& r : redactor.rules_used()) fmt::print(" {}", r);
  fmt::print("\n");
  (void)copy_bytes;
  return 0;
}

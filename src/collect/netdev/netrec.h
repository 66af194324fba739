// The network session record: a bounded, scrubbed and masked transcript of
// a whole command-line conversation with a device, for the developers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "collect/netdev/redact.h"
#include "collect/netdev/shell.h"

namespace kestrov::netdev {

inline constexpr std::string_view kNetRecFormat = "kestrov.netrec/1";

struct StepOutput {
  std::string text;
  std::string tail;
  int64_t size = 0;
  std::string sha256;
  bool truncated = false;

  bool empty() const { return text.empty() && tail.empty() && size == 0 && sha256.empty() && !truncated; }
  base::OrderedJson ToJson() const;
};

struct Step {
  std::string send;
  bool secret = false;
  int64_t at_ms = 0;
  StepOutput output;
  std::vector<std::string> notes;

  base::OrderedJson ToJson() const;
};

struct NetRecord {
  std::string format;
  std::string note;
  std::string tool;
  std::string recorded_at;
  std::string server_version;
  std::string host_key;
  std::string error;
  std::vector<Step> steps;

  base::OrderedJson ToJson() const;
  // Two-space JSON and a line feed, owner-only, replacing any older file.
  base::Error Save(const std::string& path) const;
};

// The device host replaced where it stands on its own; a full stop right
// after it ends a sentence and does not make it part of a longer name.
std::string ScrubHost(std::string_view text, std::string_view host);

// Builds the record. Thread-safe: the terminal's reader records output while
// the collector writes and notes.
class Recorder {
 public:
  static constexpr int64_t kBudget = 8 << 20;

  explicit Recorder(int64_t budget = kBudget);
  ~Recorder();

  // The host and the login secrets to scrub (only secrets longer than 3
  // characters: shorter ones would turn ordinary words into REDACTED).
  void Begin(std::string_view host, const std::vector<std::string>& secrets);
  // The SSH connection is up: opens the first step (banner and prompts).
  void Connected(std::string_view server_version, std::string_view host_key);
  void Fail(const base::Error& err);
  void Note(std::string_view text);
  // What the program writes to the device; a secret is recorded as such,
  // without its text.
  void Sent(std::string_view bytes);
  void SentSecret();
  // Device output, for the current step.
  void Received(std::string_view bytes);

  NetRecord Snapshot() const;

 private:
  struct Capture;
  void openLocked(Step step);
  StepOutput finishLocked(Capture& c, int64_t* stored) const;
  std::string scrubLocked(std::string_view text) const;

  mutable std::mutex mu_;
  NetRecord record_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::unique_ptr<Capture> capture_;  // of the current step (the last one)
  std::string host_;
  std::vector<std::string> secrets_;
  int64_t budget_;
  mutable Redactor redactor_;
};

// Passes everything through to the inner shell and records it: what is
// written opens a step, a secret write opens a step without its text, and
// output goes to the current step. Recording never changes a result.
class RecordingShell final : public Shell {
 public:
  RecordingShell(Shell& inner, Recorder& recorder) : inner_(inner), rec_(recorder) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::string_view data) override;
  base::Error WriteSecret(std::string_view data) override;
  base::Error Close() override { return inner_.Close(); }

 private:
  Shell& inner_;
  Recorder& rec_;
};

}  // namespace kestrov::netdev

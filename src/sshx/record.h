// The SSH session record: one step per connection attempt, command and
// note, with the password and the device address scrubbed, saved as
// "kestrov.sshrec/1".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace kestrov::sshx {

inline constexpr std::string_view kRecordFormat = "kestrov.sshrec/1";
inline constexpr size_t kDefaultMaxOutput = 262144;

struct Output {
  std::string text;
  std::string base64;
  int64_t size = 0;
  std::string sha256;
  bool truncated = false;
  bool empty() const { return text.empty() && base64.empty() && size == 0 && sha256.empty() && !truncated; }
};

struct Step {
  std::string kind;  // "connect", "exec", "note"
  std::string command;
  bool stdin_given = false;
  Output stdout_out;
  Output stderr_out;
  std::optional<int> exit;
  std::string error;
  std::string text;
  int64_t duration_ms = 0;
};

struct Record {
  std::string note, tool, recorded_at, server_version, host_key;
  std::vector<Step> steps;

  std::string Marshal() const;
  base::Error Save(const std::string& path) const;
};

// Captures one output stream: bounded buffer, total size and digest.
class Capture final : public base::Writer {
 public:
  explicit Capture(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view data) override;
  const std::string& buffer() const { return buf_; }
  int64_t total() const { return total_; }
  std::string digest() const { return sha_.HexDigest(); }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  std::string buf_;
  int64_t total_ = 0;
  base::Sha256Writer sha_;
};

class Recorder {
 public:
  explicit Recorder(bool metadata_only = false, size_t max_output = 0)
      : max_output_(max_output > 0 ? max_output : kDefaultMaxOutput), metadata_only_(metadata_only) {}

  // From now on keep only the size of each output, never its text.
  void SetMetadataOnly(bool on) {
    std::lock_guard lock(mu_);
    metadata_only_ = on;
  }

  // What to scrub from every stored text.
  void begin(std::string host, std::string password);
  void connected(std::string server_version, std::string host_key_type, std::string fingerprint,
                 std::chrono::nanoseconds elapsed, const base::Error& err);

  struct ExecStep {
    size_t index;
    std::chrono::steady_clock::time_point start;
    std::shared_ptr<Capture> out;
    std::shared_ptr<Capture> err;
  };
  ExecStep exec(std::string_view command, bool has_stdin);
  void finish(const ExecStep& step, int exit_code, const base::Error& err);
  void Note(std::string_view text);

  // A snapshot with the format set.
  Record Snapshot() const;
  std::string Scrub(std::string_view text) const;

 private:
  Output Build(const Capture& c) const;

  const size_t max_output_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool metadata_only_;
  Record record_;
  std::string host_;
  std::string password_;
};

}  // namespace kestrov::sshx

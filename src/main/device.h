// What the one-device commands share: passwords from the environment or a
// prompt, and the connection to a device (HTTPS client, optional recorder,
// the certificate fingerprint seen).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "http/http.h"
#include "httprec/recorder.h"

namespace kestrov::cmd {

// The first variable when non-empty, else the second (possibly empty).
std::string getEnvSecret(const char* name, const char* legacy_name);

// A password from the environment, else asked: the prompt goes to
// prompt_out, the answer is read without echo from a console, or as one
// line from any other input.
base::Result<std::string> askSecret(std::string_view prompt, const char* name, const char* legacy_name,
                                    base::Reader& in, base::Writer& prompt_out);

class DeviceConn {
 public:
  // legacy: old TLS allowed; record: wrap the transport in a recorder.
  DeviceConn(bool legacy, bool record);

  std::shared_ptr<http::Transport> hc() const { return hc_; }
  std::shared_ptr<httprec::Recorder> recorder() const { return rec_; }
  // The first certificate fingerprint the transport reported, or "".
  std::string fingerprint() const;

  // Prints the fingerprint and saves the record (when asked for).
  void finish(const std::string& record_path, std::string_view note, base::Writer& out,
              base::Writer& err) const;

 private:
  std::shared_ptr<http::Transport> hc_;
  std::shared_ptr<httprec::Recorder> rec_;
  struct Slot {
    std::once_flag once;
    std::string value;
    std::atomic<bool> set{false};
  };
  std::shared_ptr<Slot> fingerprint_ = std::make_shared<Slot>();
};

}  // namespace kestrov::cmd

// Records every HTTP exchange with a device into a cassette that the user
// can send to the developers, with passwords, tokens, cookies and the
// device's address scrubbed. The recorder is a transport around the real
// one; callers above it do not know it is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace kestrov::httprec {

inline constexpr std::string_view kFormat = "kestrov.httprec/1";
inline constexpr size_t kDefaultMaxBody = 262144;
inline constexpr size_t kPreview = 512;

struct Body {
  std::string json;  // compact JSON text, embedded as is
  std::string text;
  std::string base64;
  int64_t size = 0;
  std::string sha256;
  bool truncated = false;

  bool empty() const {
    return json.empty() && text.empty() && base64.empty() && size == 0 && sha256.empty() && !truncated;
  }
};

// A body record from bytes: JSON (when allowed, by content type, and valid),
// else text (valid UTF-8 without NUL), else base64.
Body MakeBody(std::string_view bytes, std::string_view content_type, bool json_allowed);

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct Interaction {
  struct {
    std::string method;
    std::string path;
    HeaderMap header;
    Body body;
  } request;
  struct {
    int status = 0;
    HeaderMap header;
    Body body;
  } response;
  std::string error;
  int64_t duration_ms = 0;
};

struct Cassette {
  std::string note;
  std::string tool;
  std::string recorded_at;
  std::vector<Interaction> interactions;

  // The file's text: two-space indentation and a final line feed.
  std::string Marshal() const;
  // Writes the file with mode 0600.
  base::Error Save(const std::string& path) const;
};

class Recorder final : public http::Transport {
 public:
  // A null transport means the default device transport; max_body 0 means
  // 262,144 bytes.
  explicit Recorder(std::shared_ptr<http::Transport> transport, size_t max_body = 0);

  base::Error RoundTrip(const base::Context& ctx, const http::Request& req,
                        http::ResponseHandler& h) override;

  // A snapshot of what was recorded so far.
  Cassette Snapshot() const;

 private:
  std::shared_ptr<http::Transport> transport_;
  size_t max_body_;
  mutable std::mutex mu_;
  // Guarded by mu_; the interactions are completed in place.
  std::vector<std::shared_ptr<Interaction>> interactions_;
};

std::shared_ptr<Recorder> NewRecorder(std::shared_ptr<http::Transport> transport);

}  // namespace kestrov::httprec

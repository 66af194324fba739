// A scriptable Redfish service over HTTPS: sessions with real 401s,
// per-path scripted replies and faults, custom routes, and a mockup folder
// tree served read-only.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/devsim/https_server.h"

namespace kestrov::devsim {

// Counts sessions open at once, across every simulator that shares it.
struct SessionGauge {
  std::atomic<int> current{0};
  std::atomic<int> peak{0};
  void Up() {
    int now = ++current;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void Down() { --current; }
};

struct RedfishOptions {
  std::string user = "admin";
  std::string password = "secret";
  ServerOptions server;
  // A folder whose <path>/index.json answers GET /redfish/v1/<path>.
  std::string mockup_dir;
  // Everything but the service root and login needs a session token.
  bool require_auth = true;
  // Login answers carry X-Auth-Token / Location.
  bool send_token = true;
  bool send_location = true;
  // The session exists at once; its answer leaves this much later (a slow
  // controller, or a login the client gives up on half-way).
  std::chrono::milliseconds login_delay{0};
  std::shared_ptr<SessionGauge> gauge;
  // Every request waits this long before it is handled: a BMC's own pace.
  std::chrono::milliseconds latency{0};
};

class RedfishSim {
 public:
  static base::Result<std::unique_ptr<RedfishSim>> Start(RedfishOptions options = {});
  // Stops the server (and its threads) before the state they use goes.
  ~RedfishSim() {
    if (server_) server_->Stop();
  }

  std::string base_url() const { return server_->base_url(); }
  const std::string& cert_sha256() const { return server_->cert_sha256(); }
  HttpsServer& server() { return *server_; }

  // Replies for method and path, used in order before normal handling.
  void Script(const std::string& method, const std::string& path, std::vector<HttpReply> replies);
  // A handler for method and path, before sessions and the mockup.
  void Route(const std::string& method, const std::string& path, Handler handler);
  // A handler for every path under prefix (after exact routes).
  void RoutePrefix(const std::string& method, const std::string& prefix, Handler handler);
  // A JSON document for GET path.
  void SetJSON(const std::string& path, std::string json);
  // Streams a file from disk for method and path (after any script).
  // short_by: announce that many bytes more than are sent, then close.
  struct FileOptions {
    std::string content_type = "application/zip";
    size_t short_by = 0;
    bool stall = false;  // send the head, then nothing
  };
  void ServeFile(const std::string& method, const std::string& path, std::string file, FileOptions options);

  struct Seen {
    std::string method;
    std::string target;
    http::Header header;
    std::string body;
  };
  // Whether the request carries a live session token (or none is needed).
  bool Authorized(const HttpRequest& req) const;
  std::vector<Seen> requests() const;
  int count(const std::string& method, const std::string& path) const;
  int logins() const;
  int logouts() const;
  int active_sessions() const;
  // The most requests that were being handled at one time.
  int peak_in_flight() const { return in_flight_.peak.load(); }

  // The Redfish error body for a status.
  static std::string ErrorBody(const std::string& code, const std::string& message);

 private:
  HttpReply Handle(const HttpRequest& req);

  RedfishOptions options_;
  SessionGauge in_flight_;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::deque<HttpReply>> scripts_;
  std::map<std::string, Handler> routes_;
  std::vector<std::pair<std::string, Handler>> prefix_routes_;  // "METHOD /prefix"
  std::map<std::string, std::string> docs_;
  std::map<std::string, std::string> sessions_;  // token → session path
  std::vector<Seen> seen_;
  int logins_ = 0;
  int logouts_ = 0;
  int next_session_ = 1;
};

}  // namespace kestrov::devsim

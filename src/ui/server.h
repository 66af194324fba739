// The loopback interface server.
//
// Serves the embedded front end, the JSON API and the event stream to one
// user on this machine. Every request passes the access check: the Host
// header must name this server, the launch address's one-time token is
// exchanged for a session cookie bound to the port, and calls that change
// state must come from the interface's own origin. The server counts open
// windows through their event streams and signals the program to exit a
// while after the last one closed, unless collection work is pending.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/embedded.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "ui/hub.h"
#include "ui/route.h"

namespace kestrov::ui {

struct Options {
  std::string addr;  // empty: "127.0.0.1:0"
  // Time after the last window closed before the program exits; zero or
  // less: never.
  base::Duration idle_exit{};
  base::Logger* logger = nullptr;  // empty: base::DefaultLogger()
  Hub* hub = nullptr;              // not owned; empty: a hub of the server's own
  // Adds the API routes; empty: static files, /api/info and /api/events only.
  std::function<void(Router&)> routes;
  std::function<bool()> busy;      // whether collection work is pending; empty: never
  // The front-end files; empty: the ones built into the program.
  std::span<const base::EmbeddedFile> files;

  // Tests shorten these.
  base::Duration ping_interval = std::chrono::seconds(15);
  base::Duration busy_recheck = std::chrono::seconds(5);
  base::Duration shutdown_limit = std::chrono::seconds(5);
};

class Server final : public Router {
 public:
  // Listens on the address (loopback only); serving starts with Run.
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx ends, the idle signal fires or serving fails; then stops
  // every event stream and shuts the server down.
  base::Error Run(const base::Context& ctx);

  const std::string& port() const { return port_; }
  // "http://127.0.0.1:<port>/".
  std::string baseAddress() const;
  // The launch address with the first token.
  std::string launchAddress() const;
  Hub& hub() { return *hub_; }

  // Writes instance.json into data_dir so a second start finds this server;
  // the function returned removes it again unless another instance has
  // written it meanwhile. On error the function does nothing.
  std::pair<std::function<void()>, base::Error> Register(const std::string& data_dir);
  // A new launch address for one more window, unless the program is exiting.
  std::optional<std::string> reopen();
  // True when the program is exiting or has just been told to: no window is
  // open and no work is pending.
  bool shutdownIfIdle();
  // Open event streams.
  int clients() const;
  // Whether the idle signal has fired.
  bool idleFired() const;

  void Handle(std::string_view method, const std::string& pattern, ApiHandler handler,
              std::string publish = "") override;

 private:
  explicit Server(Options options);

  httplib::Server::HandlerResponse preRouting(const httplib::Request& req, httplib::Response& res);
  bool allowedHost(const httplib::Request& req) const;
  void exchangeToken(const httplib::Request& req, httplib::Response& res);
  void handleInstance(const httplib::Request& req, httplib::Response& res);
  void handleEvents(const httplib::Request& req, httplib::Response& res);
  void handleStatic(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse handleError(const httplib::Request& req, httplib::Response& res);

  void clientConnected();
  void clientDisconnected();
  void checkIdleLocked();
  void fireIdleLocked();
  void idleTimerLoop(std::stop_token stop);

  Options options_;
  base::Logger* log_;
  std::unique_ptr<Hub> own_hub_;
  Hub* hub_;
  std::span<const base::EmbeddedFile> files_;
  std::unique_ptr<httplib::Server> http_;
  std::string port_;
  std::string cookie_;   // "kvn_" + port
  std::string session_;  // the session cookie's value
  std::string first_;    // the first launch token
  // Fired once when shutdown begins; ends every event stream.
  std::stop_source stopping_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // idle timer, Run's wait
  // Guarded by mu_.
  std::set<std::string> tokens_;
  std::string instance_key_;
  int clients_ = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_deadline_;
  bool waiting_busy_ = false;
  bool idle_ = false;
  bool served_ = false;  // the serving thread has returned

  std::jthread idle_timer_;
};

}  // namespace kestrov::ui

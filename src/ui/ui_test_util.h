// Helpers for tests that talk to a real interface server on loopback.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/embedded.h"
#include "base/io.h"
#include "ui/server.h"

namespace kestrov::ui::testutil {

// A front end of one page, for servers whose pages a test does not read.
inline const base::EmbeddedFile kOnePage[] = {{"index.html", "<!doctype html>"}};

// A log destination tests may read while the server writes to it.
class SyncWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A server serving on its own thread until the object goes.
class Running {
 public:
  explicit Running(std::unique_ptr<Server> server) : server_(std::move(server)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] {
      base::Error err = server_->Run(ctx);
      std::lock_guard lock(mu_);
      err_ = err;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Running() { Stop(); }

  Server& server() { return *server_; }
  int port() const { return std::stoi(server_->port()); }

  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Whether Run returned within the limit.
  bool WaitDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }
  base::Error err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // The "name=value" of the session cookie, from the first launch token.
  std::string Login() {
    std::string launch = server_->launchAddress();
    std::string token = launch.substr(launch.find("?token=") + 7);
    httplib::Client c("127.0.0.1", port());
    auto res = c.Get("/?token=" + token);
    if (!res || res->status != 303) return "";
    std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

 private:
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Error err_;
  std::jthread thread_;
};

// Reads one event stream on a thread of its own.
class SseReader {
 public:
  struct Ev {
    std::string name;
    std::string data;
  };

  SseReader(int port, const std::string& cookie) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    thread_ = std::jthread([this, cookie] {
      httplib::Headers headers = {{"Cookie", cookie}};
      auto res = client_.Get("/api/events", headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        buf_.append(data, n);
        parseLocked();
        cv_.notify_all();
        return !closing_;
      });
      std::lock_guard lock(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SseReader() { Close(); }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until n events (hello included) have arrived.
  bool WaitEvents(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  bool WaitPings(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pings_ >= n; });
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::vector<Ev> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void parseLocked() {
    size_t end;
    while ((end = buf_.find("\n\n")) != std::string::npos) {
      std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      if (block.starts_with(":")) {
        ++pings_;
        continue;
      }
      Ev e;
      size_t nl = block.find('\n');
      std::string first = block.substr(0, nl);
      std::string second = nl == std::string::npos ? "" : block.substr(nl + 1);
      if (first.starts_with("event: ")) e.name = first.substr(7);
      if (second.starts_with("data: ")) e.data = second.substr(6);
      events_.push_back(e);
    }
  }

  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<Ev> events_;
  int pings_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::jthread thread_;
};

}  // namespace kestrov::ui::testutil

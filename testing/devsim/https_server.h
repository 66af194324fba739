// A small HTTPS/1.1 server on 127.0.0.1 for tests and the device simulator.
// It answers through a handler and can misbehave on purpose: declare a
// length it does not send, stall, drop the connection, speak TLS 1.0 only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace kestrov::devsim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  http::Header header;
  std::string body;
};

struct HttpReply {
  int status = 200;
  http::Header header;
  std::string body;
  // Faults.
  std::optional<size_t> declared_length;  // Content-Length to announce instead of body.size()
  bool drop = false;                      // close without answering
  bool stall_forever = false;             // send the head, then nothing until the peer leaves
  std::chrono::milliseconds stall_before_head{0};
  // A streamed body: called with a writer that returns false once the peer
  // is gone. Content-Length comes from declared_length (chunked if absent).
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;

  static HttpReply Json(int status, std::string body);
  // A file from disk, streamed with its length announced; short_by bytes
  // fewer are sent (a download cut short).
  static HttpReply File(std::string path, std::string content_type, size_t short_by = 0);
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

struct ServerOptions {
  bool tls10_only = false;
  // TLS 1.2 at most, and after every response the server asks the client
  // for a new handshake on the same connection (a renegotiation).
  bool renegotiate = false;
  int port = 0;  // on 127.0.0.1; 0: any free port
};

class HttpsServer {
 public:
  static base::Result<std::unique_ptr<HttpsServer>> Start(Handler handler, ServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // Lower-case hex SHA-256 of the certificate's DER form.
  const std::string& cert_sha256() const { return cert_sha256_; }
  // The certificate in PEM form, to trust it in a verifying client.
  const std::string& cert_pem() const { return cert_pem_; }
  int connections() const { return connections_.load(); }
  // Stops accepting, closes every connection and joins all threads.
  void Stop();

 private:
  HttpsServer() = default;
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd, std::stop_token stop);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::string cert_sha256_;
  std::string cert_pem_;
  bool renegotiate_ = false;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_fds_;             // guarded by mu_
  std::vector<std::jthread> conn_threads_;  // guarded by mu_
  std::jthread accept_thread_;
};

}  // namespace kestrov::devsim

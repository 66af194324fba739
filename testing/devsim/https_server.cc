#include "testing/devsim/https_server.h"

#include <vector>

#include <fstream>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/ids.h"
#include "base/io.h"
#include "base/text.h"

namespace kestrov::devsim {

HttpReply HttpReply::File(std::string path, std::string content_type, size_t short_by) {
  HttpReply reply;
  reply.header.Set("Content-Type", std::move(content_type));
  size_t size = std::filesystem::file_size(path);
  reply.declared_length = size;
  size_t send = size - std::min(size, short_by);
  reply.stream = [path, send](const std::function<bool(std::string_view)>& write) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    size_t left = send;
    while (left > 0 && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min(left, buf.size())));
      auto n = static_cast<size_t>(in.gcount());
      if (n == 0 || !write(std::string_view(buf.data(), n))) return;
      left -= n;
    }
  };
  return reply;
}

HttpReply HttpReply::Json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

namespace {

// A self-signed P-256 certificate for 127.0.0.1 (also in its subject
// alternative names, so that a verifying client trusting it accepts the
// address), made fresh at start.
bool MakeCertificate(SSL_CTX* ctx, std::string& sha256, std::string& pem) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return false;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  uint8_t serial[3];
  base::RandomBytes(serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1 + (serial[0] << 16 | serial[1] << 8 | serial[2]));
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ext_ctx;
  X509V3_set_ctx_nodb(&ext_ctx);
  X509V3_set_ctx(&ext_ctx, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len > 0) {
    sha256 = base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
  }
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      if (n > 0) pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until the peer closes or the server stops.
void WaitForPeer(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(Handler handler, ServerOptions options) {
  // Writes to a peer that left must fail, not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->handler_ = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  s->ctx_ = ctx;
  if (options.tls10_only) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0");
  }
  if (options.renegotiate) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // A full handshake each time, certificate included.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  }
  s->renegotiate_ = options.renegotiate;
  if (!MakeCertificate(ctx, s->cert_sha256_, s->cert_pem_)) return base::Error::New("devsim: cannot make a certificate");

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return base::ErrnoError("devsim: listen", errno);
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->listen_fd_ = fd;
  s->port_ = ntohs(addr.sin_port);
  s->accept_thread_ = std::jthread([p = s.get()](std::stop_token stop) { p->AcceptLoop(stop); });
  return s;
}

HttpsServer::~HttpsServer() {
  Stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

void HttpsServer::Stop() {
  if (stopping_.exchange(true)) return;
  accept_thread_.request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

void HttpsServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd](std::stop_token st) { Serve(fd, st); });
  }
}

void HttpsServer::Serve(int fd, std::stop_token stop) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  std::string buf;
  // Appends what the peer sends next; false once it is gone.
  auto read_more = [&] {
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (!stop.stop_requested()) {
    // Read one request head.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        finish();
        return;
      }
    }
    HttpRequest req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      size_t c = h.find(':');
      if (c != std::string_view::npos)
        req.header.Add(std::string(h.substr(0, c)), std::string(base::TrimSpace(h.substr(c + 1))));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    size_t want = static_cast<size_t>(std::atoll(req.header.Get("Content-Length").c_str()));
    buf.erase(0, head_end + 4);
    while (buf.size() < want) {
      if (!read_more()) {
        finish();
        return;
      }
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);

    HttpReply reply = handler_(req);
    if (reply.drop) {
      finish();
      return;
    }
    if (reply.stall_before_head.count() > 0) {
      auto until = std::chrono::steady_clock::now() + reply.stall_before_head;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http::StatusText(reply.status));
    for (const auto& [k, v] : reply.header.fields()) out += k + ": " + v + "\r\n";
    bool chunked = reply.stream && !reply.declared_length;
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (reply.status != 204 && reply.status != 304) {
      out += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(reply.body.size()));
    }
    out += "\r\n";
    if (!WriteAll(ssl, out)) {
      finish();
      return;
    }
    if (reply.stall_forever) {
      WaitForPeer(fd, stop);
      finish();
      return;
    }
    bool alive = true;
    size_t streamed = 0;
    if (reply.stream) {
      reply.stream([&](std::string_view data) {
        if (!alive || stop.stop_requested() || data.empty()) return alive;
        streamed += data.size();
        alive = chunked ? WriteAll(ssl, fmt::format("{:x}\r\n", data.size())) && WriteAll(ssl, data) &&
                              WriteAll(ssl, "\r\n")
                        : WriteAll(ssl, data);
        return alive;
      });
      if (chunked && alive) alive = WriteAll(ssl, "0\r\n\r\n");
    } else {
      alive = WriteAll(ssl, reply.body);
    }
    if (alive && renegotiate_) {
      // Sends the hello request; the handshake goes on with the next reads.
      if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) ERR_clear_error();
    }
    // A short body ends the connection: the peer sees it cut.
    if (!alive || (reply.declared_length && *reply.declared_length != reply.body.size() && !reply.stream) ||
        (reply.stream && reply.declared_length && streamed != *reply.declared_length) ||
        base::EqualFoldASCII(req.header.Get("Connection"), "close")) {
      SSL_shutdown(ssl);
      finish();
      return;
    }
  }
  finish();
}

}  // namespace kestrov::devsim

#include "http/curl_transport.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace kestrov::http {

// The suites of the legacy list in the order given; OpenSSL skips the ones
// it does not implement (this build has no RC4 and no 3DES).
const char* const kLegacyCipherList =
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "RC4-SHA:DES-CBC3-SHA:AES128-SHA:AES256-SHA:AES128-SHA256:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:ECDHE-ECDSA-RC4-SHA:ECDHE-RSA-RC4-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:@SECLEVEL=0";

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with its connection cache. Shared with the wake-up hook
// so that a late hook never touches a freed handle.
struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() { curl_multi_cleanup(m); }
};

// The certificate check's outcome, written by the TLS handshake.
struct CertOutcome {
  std::mutex mu;
  base::Error error;  // guarded by mu
  void Set(base::Error e) {
    std::lock_guard lock(mu);
    error = std::move(e);
  }
  base::Error Get() {
    std::lock_guard lock(mu);
    return error;
  }
};

// What the certificate check of one connection needs. It belongs to the
// connection's TLS context and lives as long as that: a reused connection
// may check a certificate again (a renegotiation) long after the request
// that opened it has returned.
struct CertCheck {
  std::shared_ptr<const CurlOptions> options;
  std::shared_ptr<CertOutcome> outcome;  // shared with the request that opened the connection
};

void FreeCertCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CertCheck*>(ptr); }

int CertCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCertCheck);
  return index;
}

// Per-request state reached from libcurl's callbacks.
struct Exchange {
  std::shared_ptr<const CurlOptions> options;
  std::shared_ptr<CertOutcome> cert = std::make_shared<CertOutcome>();
  ResponseHandler* handler = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;  // the handler asked to stop
  base::Error handler_error;
  bool in_headers = false;

  bool DeliverHead() {
    if (head_done) return true;
    head_done = true;
    if (!handler->on_head) return true;
    base::Error e = handler->on_head(head);
    if (!e) return true;
    if (base::Is(e, base::ErrStop())) {
      stopped = true;
    } else {
      handler_error = e;
    }
    return false;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx, a fresh one).
    x->head = ResponseHead{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) x->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->in_headers = true;
    return size * n;
  }
  if (line.empty()) {
    x->in_headers = false;
    if (x->head.status >= 200 && !x->DeliverHead()) return 0;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && x->in_headers) {
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    x->head.header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  if (!x->DeliverHead()) return 0;
  if (!x->handler->on_body) return size * n;
  base::Error e = x->handler->on_body(std::string_view(data, size * n));
  if (!e) return size * n;
  if (base::Is(e, base::ErrStop())) {
    x->stopped = true;
  } else {
    x->handler_error = e;
  }
  return 0;
}

int VerifyCertificate(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<CertCheck*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) {
    check->outcome->Set(base::Error::New("设备没有提供证书"));
    return 0;
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    check->outcome->Set(base::Error::New("设备没有提供证书"));
    return 0;
  }
  std::string fingerprint = base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  const CurlOptions& options = *check->options;
  if (options.on_certificate) options.on_certificate(fingerprint);
  if (!options.pinned_sha256.empty() && options.pinned_sha256 != fingerprint) {
    check->outcome->Set(base::Error::New(fmt::format(
        "设备证书指纹 {} 与已保存的 {} 不一致，设备可能被更换或存在中间人", fingerprint, options.pinned_sha256)));
    return 0;
  }
  return 1;
}

// Called for each new connection, while the request that opens it runs.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* x = static_cast<Exchange*>(arg);
  auto* check = new CertCheck{x->options, x->cert};
  if (auto* old = static_cast<CertCheck*>(SSL_CTX_get_ex_data(ctx, CertCheckIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, CertCheckIndex(), check);
  // Peer verification on, but decided by our callback alone: no authority
  // check, only the optional pin.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCertificate, check);
  if (x->options->legacy) {
    // Old controllers do not know secure renegotiation (RFC 5746).
    SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
    SSL_CTX_set_security_level(ctx, 0);
  }
  return CURLE_OK;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options)
      : options_(std::make_shared<const CurlOptions>(std::move(options))) {
    GlobalInit();
  }

  base::Error RoundTrip(const base::Context& ctx, const Request& req, ResponseHandler& h) override {
    if (base::Error e = ctx.Err()) return Failure(req, e, nullptr);
    std::shared_ptr<Multi> multi = Acquire();
    CURL* easy = curl_easy_init();
    Exchange x;
    x.options = options_;
    x.handler = &h;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.header.fields()) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue", and no content type curl would invent.
    headers = curl_slist_append(headers, "Expect:");
    if (!req.header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (!req.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");

    std::string proxy;
    if (options_->proxy) {
      auto p = options_->proxy(req.url);
      if (!p.ok()) {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        Release(std::move(multi));
        auto d = std::make_shared<NetError>();
        d->reason = "proxy: " + p.error().Text();
        return base::Error::WithDetail(fmt::format("{} {}: {}", req.method, req.url, d->reason), d, {p.error()});
      }
      proxy = *p;
    }
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy also keeps curl from reading the *_proxy variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // The proxy's answer to CONNECT is not the response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     options_->http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->connect_timeout.count()));
    if (options_->total_timeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_->total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_->idle_timeout.count()));
    if (options_->verify) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!options_->ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_->ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    } else {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &x);
      if (options_->legacy) {
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
        curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kLegacyCipherList);
      } else {
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      }
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_multi_add_handle(multi->m, easy);
    auto unhook = base::AfterFunc(ctx, [multi] { curl_multi_wakeup(multi->m); });
    auto start = base::Clock::now();
    bool canceled = false, head_timeout = false;
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi->m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      if (!x.head_done && base::Clock::now() - start > options_->header_timeout) {
        head_timeout = true;
        break;
      }
      curl_multi_poll(multi->m, nullptr, 0, 1000, nullptr);
    }
    unhook();
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi->m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
    }
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_multi_remove_handle(multi->m, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    Release(std::move(multi));

    if (canceled) return Failure(req, ctx.Err(), nullptr);
    if (head_timeout) {
      auto d = std::make_shared<NetError>();
      d->timeout = true;
      d->reason = "timeout awaiting response headers";
      return base::Error::WithDetail(
          fmt::format("{} {}: timeout awaiting response headers", req.method, req.url), d);
    }
    if (x.handler_error) return x.handler_error;
    if (x.stopped) return {};
    if (rc == CURLE_OK) {
      // A response without a body still has a head to deliver.
      if (!x.DeliverHead() && x.handler_error) return x.handler_error;
      return {};
    }
    auto d = std::make_shared<NetError>();
    d->timeout = rc == CURLE_OPERATION_TIMEDOUT;
    d->short_body = rc == CURLE_PARTIAL_FILE;
    d->resolve = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    d->connect = rc == CURLE_COULDNT_CONNECT;
    d->certificate = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    d->tls = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CIPHER;
    d->code = static_cast<int>(rc);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // The system's reason says more than "Couldn't connect to server".
    if (d->connect && os_errno != 0) why += fmt::format(" ({})", std::strerror(static_cast<int>(os_errno)));
    d->reason = why;
    if (base::Error cert_error = x.cert->Get()) {
      d->reason = cert_error.Text();
      return Failure(req, cert_error, d);
    }
    return base::Error::WithDetail(fmt::format("{} {}: {}", req.method, req.url, why), d);
  }

 private:
  static base::Error Failure(const Request& req, const base::Error& cause,
                             std::shared_ptr<NetError> detail) {
    return base::Error::WithDetail(fmt::format("{} {}: {}", req.method, req.url, cause.Text()),
                                   std::move(detail), {cause});
  }

  std::shared_ptr<Multi> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    auto m = std::make_shared<Multi>();
    curl_multi_setopt(m->m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }

  void Release(std::shared_ptr<Multi> m) {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_->max_idle) idle_.push_back(std::move(m));
  }

  const std::shared_ptr<const CurlOptions> options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Multi>> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace kestrov::http

#include "httprec/recorder.h"

#include "http/curl_transport.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "httprec/redact.h"

namespace kestrov::httprec {

namespace {

std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ContainsFold(std::string_view s, std::string_view part) {
  return base::ToLowerASCII(s).find(part) != std::string::npos;
}

bool IsSecretHeader(const std::string& canonical) {
  for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Auth-Token",
                        "X-Csrftoken", "X-Csrf-Token"}) {
    if (canonical == h) return true;
  }
  return false;
}

HeaderMap ScrubHeaders(const http::Header& header, std::string_view base, std::string_view host) {
  HeaderMap out;
  for (const auto& [name, value] : header.fields()) {
    std::string key = http::CanonicalHeaderKey(name);
    out[key].push_back(IsSecretHeader(key) ? "REDACTED" : Scrub(value, base, host));
  }
  return out;
}

void AppendHeader(std::string& out, const HeaderMap& h) {
  out += '{';
  bool first = true;
  for (const auto& [k, values] : h) {
    if (!first) out += ',';
    first = false;
    out += Quote(k) + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      out += Quote(values[i]);
    }
    out += ']';
  }
  out += '}';
}

void AppendBody(std::string& out, const Body& b) {
  std::vector<std::string> parts;
  if (!b.json.empty()) parts.push_back("\"json\":" + b.json);
  if (!b.text.empty()) parts.push_back("\"text\":" + Quote(b.text));
  if (!b.base64.empty()) parts.push_back("\"base64\":" + Quote(b.base64));
  if (b.size) parts.push_back("\"size\":" + std::to_string(b.size));
  if (!b.sha256.empty()) parts.push_back("\"sha256\":" + Quote(b.sha256));
  if (b.truncated) parts.push_back("\"truncated\":true");
  out += '{';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  out += '}';
}

}  // namespace

Body MakeBody(std::string_view bytes, std::string_view content_type, bool json_allowed) {
  Body b;
  if (bytes.empty()) return b;
  if (json_allowed && ContainsFold(content_type, "json")) {
    if (auto compact = CompactJSON(bytes); compact.ok()) {
      b.json = *compact;
      return b;
    }
  }
  if (base::ValidUTF8(bytes) && bytes.find('\0') == std::string_view::npos) {
    b.text = bytes;
  } else {
    b.base64 = base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  return b;
}

std::string Cassette::Marshal() const {
  std::string out = "{\"format\":" + Quote(std::string(kFormat));
  if (!note.empty()) out += ",\"note\":" + Quote(note);
  if (!tool.empty()) out += ",\"tool\":" + Quote(tool);
  if (!recorded_at.empty()) out += ",\"recorded_at\":" + Quote(recorded_at);
  out += ",\"interactions\":";
  if (interactions.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < interactions.size(); ++i) {
      const Interaction& x = interactions[i];
      if (i) out += ',';
      out += "{\"request\":{\"method\":" + Quote(x.request.method) + ",\"path\":" + Quote(x.request.path);
      if (!x.request.header.empty()) {
        out += ",\"header\":";
        AppendHeader(out, x.request.header);
      }
      if (!x.request.body.empty()) {
        out += ",\"body\":";
        AppendBody(out, x.request.body);
      }
      out += '}';
      const auto& r = x.response;
      if (r.status != 0 || !r.header.empty() || !r.body.empty()) {
        out += ",\"response\":{\"status\":" + std::to_string(r.status);
        if (!r.header.empty()) {
          out += ",\"header\":";
          AppendHeader(out, r.header);
        }
        if (!r.body.empty()) {
          out += ",\"body\":";
          AppendBody(out, r.body);
        }
        out += '}';
      }
      if (!x.error.empty()) out += ",\"error\":" + Quote(x.error);
      if (x.duration_ms) out += ",\"duration_ms\":" + std::to_string(x.duration_ms);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return IndentJSON(out) + "\n";
}

base::Error Cassette::Save(const std::string& path) const { return base::WriteFileMode(path, Marshal(), 0600); }

Recorder::Recorder(std::shared_ptr<http::Transport> transport, size_t max_body)
    : transport_(transport ? std::move(transport) : http::NewCurlTransport({})),
      max_body_(max_body > 0 ? max_body : kDefaultMaxBody) {}

std::shared_ptr<Recorder> NewRecorder(std::shared_ptr<http::Transport> transport) {
  return std::make_shared<Recorder>(std::move(transport));
}

Cassette Recorder::Snapshot() const {
  Cassette c;
  std::lock_guard lock(mu_);
  for (const auto& x : interactions_) c.interactions.push_back(*x);
  return c;
}

base::Error Recorder::RoundTrip(const base::Context& ctx, const http::Request& req,
                                http::ResponseHandler& h) {
  std::string base, host, path = "/", raw_query;
  bool has_query = false;
  if (auto u = http::ParseURL(req.url); u.ok()) {
    base = u->scheme + "://" + u->host;
    host = u->hostname;
    if (!u->path.empty()) path = u->path;
    raw_query = u->query;
    has_query = u->has_query;
  }
  std::string content_type = req.header.Get("Content-Type");
  auto x = std::make_shared<Interaction>();
  x->request.method = req.method;
  x->request.path = Scrub(has_query ? path + "?" + RedactQuery(raw_query) : path, base, host);
  x->request.header = ScrubHeaders(req.header, base, host);
  if (req.body) x->request.body = MakeBody(ScrubBody(*req.body, content_type, base, host), content_type, true);
  {
    std::lock_guard lock(mu_);
    interactions_.push_back(x);
  }

  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  bool head = false, stopped = false;
  std::string response_type, buffer;
  base::Sha256Writer sha;
  int64_t size = 0;

  http::ResponseHandler tap;
  tap.on_head = [&](const http::ResponseHead& hd) {
    head = true;
    response_type = hd.header.Get("Content-Type");
    {
      std::lock_guard lock(mu_);
      x->response.status = hd.status;
      x->response.header = ScrubHeaders(hd.header, base, host);
    }
    if (!h.on_head) return base::Error();
    base::Error e = h.on_head(hd);
    if (e) stopped = true;
    return e;
  };
  tap.on_body = [&](std::string_view chunk) {
    (void)sha.Write(chunk);
    size += static_cast<int64_t>(chunk.size());
    if (buffer.size() < max_body_) buffer.append(chunk.substr(0, max_body_ - buffer.size()));
    if (!h.on_body) return base::Error();
    base::Error e = h.on_body(chunk);
    if (e) stopped = true;
    return e;
  };

  base::Error err = transport_->RoundTrip(ctx, req, tap);
  if (!head) {
    std::lock_guard lock(mu_);
    if (err) x->error = Scrub(err.Text(), base, host);
    x->duration_ms = elapsed_ms();
    return err;
  }
  // The body ended when the transport finished it without the caller
  // stopping; otherwise it counts as closed early.
  bool ended = !err && !stopped;
  Body body;
  if (ended && static_cast<size_t>(size) == buffer.size()) {
    body = MakeBody(ScrubBody(buffer, response_type, base, host), response_type, true);
  } else {
    body = MakeBody(std::string_view(buffer).substr(0, kPreview), "", false);
    body.truncated = true;
    body.size = size;
    if (ended) body.sha256 = sha.HexDigest();
  }
  std::lock_guard lock(mu_);
  x->response.body = std::move(body);
  x->duration_ms = elapsed_ms();
  return err;
}

}  // namespace kestrov::httprec

// Turning the client's request into the upstream request: a copy with the
// rewrite applied, hop-by-hop fields removed, forwarding fields added and
// the body wrapped or read ahead.
#include <algorithm>
#include <array>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/net/host_port.h"
#include "lib/sfv/item.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/body.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

constexpr std::array<std::string_view, 10> kHopHeaders = {
    "Alt-Svc", "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
    "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
};

bool tokenListHas(const lib::http::Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view part = lib::TrimSpace(v.substr(0, comma));
      if (lib::EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  return false;
}

// A field the earlier handlers marked to be left out: present with no
// values at all.
bool omitted(const lib::http::Header& h, std::string_view name) {
  bool sawPlaceholder = false;
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (!lib::EqualFold(f.name, name)) continue;
    if (!f.placeholder) return false;
    sawPlaceholder = true;
  }
  return sawPlaceholder;
}

std::string lastValue(const lib::http::Header& h, std::string_view name) {
  std::vector<std::string_view> values = h.Values(name);
  return values.empty() ? std::string() : std::string(values.back());
}

}  // namespace

const lib::Error& ErrNoUpstreams() {
  static const lib::Error e("no upstreams available");
  return e;
}

const lib::Error& ErrIncrementalRefused() {
  static const lib::Error e("refusing to forward the message incrementally");
  return e;
}

std::span<const std::string_view> hopHeaders() { return kHopHeaders; }

void removeConnectionHeaders(lib::http::Header& h) {
  std::vector<std::string> named;
  for (std::string_view v : h.Values("Connection")) {
    while (true) {
      const size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\r' ||
                               part.front() == '\n')) {
        part.remove_prefix(1);
      }
      while (!part.empty() &&
             (part.back() == ' ' || part.back() == '\t' || part.back() == '\r' || part.back() == '\n')) {
        part.remove_suffix(1);
      }
      if (!part.empty()) named.emplace_back(part);
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  for (const std::string& n : named) h.Del(n);
}

void stripHopByHopHeaders(lib::http::Header& h) {
  removeConnectionHeaders(h);
  for (std::string_view name : kHopHeaders) h.Del(name);
}

std::string upgradeType(const lib::http::Header& h) {
  if (!tokenListHas(h, "Connection", "Upgrade")) return "";
  std::string up(h.Get("Upgrade"));
  for (char& c : up) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return up;
}

bool isWebsocket(const lib::http::Request& r) {
  return tokenListHas(r.header, "Connection", "upgrade") && tokenListHas(r.header, "Upgrade", "websocket");
}

void appendVia(std::string& out, int major, int minor) {
  out += std::to_string(major);
  out += '.';
  out += std::to_string(minor);
  out += " Ferni";
}

void copyHeader(lib::http::Header& dst, const lib::http::Header& src) {
  // One allocation, with room for the few fields added after the copy.
  auto& fields = dst.MutableFields();
  fields.reserve(fields.size() + src.Fields().size() + 2);
  // Names held as empty lists take the values of their name; without any,
  // the (already canonical) fields are appended as they are.
  const bool placeholders =
      std::any_of(fields.begin(), fields.end(), [](const lib::http::Header::Field& f) { return f.placeholder; });
  for (const lib::http::Header::Field& f : src.Fields()) {
    if (f.placeholder) continue;
    if (placeholders) {
      dst.Add(f.name, f.value);
    } else {
      dst.AddCanonical(f.name, f.value);
    }
  }
}

bool isIncremental(const lib::http::Header& h) {
  std::vector<std::string_view> values = h.Values("Incremental");
  if (values.empty()) return false;
  if (values.size() == 1 && values[0] == "?1") return true;
  std::optional<bool> b = lib::sfv::BooleanItem(lib::Join(values, ","));
  return b.value_or(false);
}

bool mayCarryBody(const lib::http::Request& r) {
  if (r.content_length == 0) return false;
  if (r.content_length < 0) {
    static constexpr std::string_view kBodiless[] = {"GET", "HEAD", "TRACE", "DELETE", "CONNECT", "OPTIONS"};
    if (std::find(std::begin(kBodiless), std::end(kBodiless), r.method) != std::end(kBodiless)) return false;
  }
  return true;
}

bool Handler::incrementalRequestConflicts(const lib::http::Request& r) const {
  if (!mayCarryBody(r) || !isIncremental(r.header)) return false;
  const auto* cl = dynamic_cast<const ContentLengthRequiredTransport*>(transportModule.get());
  const bool requiresLength = cl != nullptr && cl->RequiresContentLength();
  if (RequestBuffers == 0 || (requestBuffersFromTransport && requiresLength)) {
    return requiresLength && r.content_length < 0;
  }
  return true;
}

static void normalizeIncrementalRequest(lib::http::Request& r) {
  if (isIncremental(r.header) && !mayCarryBody(r)) {
    r.content_length = 0;
    r.body = lib::http::NoBody();
  }
}

lib::Result<lib::http::Request> Handler::prepareRequest(lib::http::Request& req, Replacer& repl) {
  lib::http::Request out(req);  // shares the body and the request state
  // Room for the forwarding fields and Via, added below: one allocation.
  out.header.Reserve(out.header.Fields().size() + 5);
  out.url.scheme.clear();
  out.url.host.clear();
  out.trailer = lib::http::Header();

  if (Rewrite) {
    const bool changed = Rewrite->RewriteRequest(out, repl);
    if (changed && (Rewrite->method == "GET" || Rewrite->method == "HEAD")) {
      out.content_length = 0;
      out.body = lib::http::NoBody();
    }
  }
  const bool hasBody = out.content_length != 0 && out.body != lib::http::NoBody();
  // The trailer target is set again once the copy has its final place.
  if (hasBody) out.body = std::make_shared<requestBodyWithTrailers>(out.body, &req, nullptr);

  if (incrementalRequestConflicts(out)) return ErrIncrementalRefused();
  normalizeIncrementalRequest(out);
  // (Reading ahead is the caller's: it needs to await.)

  out.close = false;
  if (!out.header.Has("User-Agent")) out.header.Set("User-Agent", "");
  // (The server accepts no TLS early data, so "Early-Data" never applies.)

  const std::string upgrade = upgradeType(out.header);
  removeConnectionHeaders(out.header);
  for (std::string_view name : kHopHeaders) {
    if (name == "Te" && tokenListHas(out.header, "Te", "trailers")) {
      out.header.Set("Te", "trailers");
      continue;
    }
    out.header.Del(name);
  }
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }

  if (RequestState* state = StateOf(req)) {
    // The client's address for the PROXY header and for keeping upstream
    // connections of different clients apart. When the client is the peer
    // itself, its port is known too.
    state->vars();  // resolves the client address on first use
    std::string client = state->client_ip;
    // (A host that equals the peer's holds no port.)
    lib::Result<lib::net::HostPort> peer = lib::net::SplitHostPort(req.remote_addr);
    if (peer && peer->host == client) client = req.remote_addr;
    SetVar(req, "reverse_proxy.proxy_protocol_info", std::move(client));
  }
  if (isWebsocket(out)) SetVar(req, "reverse_proxy.tls_h1_only", true);

  if (lib::Error err = addForwardedHeaders(out)) return err;
  std::string via;
  appendVia(via, req.proto_major, req.proto_minor);
  out.header.Add("Via", std::move(via));
  return out;
}

lib::Error Handler::addForwardedHeaders(lib::http::Request& req) const {
  const RequestState* state = StateOf(req);
  bool trusted = state != nullptr && state->trusted_proxy;

  std::string clientIP;
  if (req.remote_addr == "@") {
    if (!trusted) {
      req.header.Del("X-Forwarded-For");
      req.header.Del("X-Forwarded-Proto");
      req.header.Del("X-Forwarded-Host");
      return {};
    }
  } else {
    lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(req.remote_addr);
    if (!hp) {
      req.header.Del("X-Forwarded-For");
      req.header.Del("X-Forwarded-Proto");
      req.header.Del("X-Forwarded-Host");
      return {};
    }
    clientIP = hp->host.substr(0, hp->host.find('%'));
    if (std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(clientIP)) {
      for (const lib::net::IPPrefix& p : trustedProxies) {
        if (p.Contains(*ip) || p.Contains(ip->Unmap())) {
          trusted = true;
          break;
        }
      }
    }
  }

  if (!omitted(req.header, "X-Forwarded-For")) {
    // (What came before counts only from a trusted proxy.)
    const std::string prior = trusted ? lib::Join(req.header.Values("X-Forwarded-For"), ", ") : std::string();
    if (trusted && !prior.empty()) {
      req.header.Set("X-Forwarded-For", clientIP.empty() ? prior : prior + ", " + clientIP);
    } else if (!clientIP.empty()) {
      req.header.Set("X-Forwarded-For", clientIP);
    } else if (!trusted) {
      req.header.Del("X-Forwarded-For");
    }
  }

  std::string proto = req.tls ? "https" : "http";
  if (trusted) {
    std::string last = lastValue(req.header, "X-Forwarded-Proto");
    if (!last.empty()) proto = std::move(last);
  }
  if (!omitted(req.header, "X-Forwarded-Proto")) req.header.Set("X-Forwarded-Proto", proto);

  std::string host = req.host;
  if (trusted) {
    std::string last = lastValue(req.header, "X-Forwarded-Host");
    if (!last.empty()) host = std::move(last);
  }
  if (!omitted(req.header, "X-Forwarded-Host")) req.header.Set("X-Forwarded-Host", host);
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy

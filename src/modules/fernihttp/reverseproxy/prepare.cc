// Turning the client's request into the upstream request: a copy with the
// rewrite applied, hop-by-hop fields removed, forwarding fields added and
// the body wrapped or read ahead.
#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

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

// Field names compare without regard to case; the size is looked at first,
// since most names differ in it. (Names are tokens: ASCII.)
constexpr bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lib::EqualFoldASCII(a, b);
}

// One of kHopHeaders: the size picks the candidates (every field of every
// proxied message asks).
constexpr bool isHopHeader(std::string_view name) {
  switch (name.size()) {
    case 2: return sameName(name, "Te");
    case 7: return sameName(name, "Alt-Svc") || sameName(name, "Trailer") || sameName(name, "Upgrade");
    case 10: return sameName(name, "Connection") || sameName(name, "Keep-Alive");
    case 16: return sameName(name, "Proxy-Connection");
    case 17: return sameName(name, "Transfer-Encoding");
    case 18: return sameName(name, "Proxy-Authenticate");
    case 19: return sameName(name, "Proxy-Authorization");
    default: return false;
  }
}
static_assert(std::all_of(kHopHeaders.begin(), kHopHeaders.end(), isHopHeader));

bool tokenListHas(const lib::http::Header& h, std::string_view name, std::string_view token) {
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (f.placeholder || !sameName(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view part = lib::TrimSpace(v.substr(0, comma));
      if (sameName(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  return false;
}

// Calls fn with each name a Connection field lists (they stay on this hop).
template <typename Fn>
void forEachConnectionNamed(const lib::http::Header& h, Fn fn) {
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (f.placeholder || !sameName(f.name, "Connection")) continue;
    std::string_view v = f.value;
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
      if (!part.empty()) fn(part);
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
}

// Drops the fields a Connection field names and, unless keep says
// otherwise, the hop-by-hop ones. Every field is judged before any moves
// (the listed names are views into the Connection fields' values), then
// the kept ones close up; a header with nothing to drop is left untouched.
template <typename Keep>
void eraseHopFields(lib::http::Header& h, Keep keep) {
  const auto& fields = h.Fields();
  constexpr std::size_t kInline = 64;
  bool inline_drop[kInline];
  std::unique_ptr<bool[]> more_drop;
  bool* drop = inline_drop;
  if (fields.size() > kInline) {
    more_drop = std::make_unique<bool[]>(fields.size());
    drop = more_drop.get();
  }
  std::fill(drop, drop + fields.size(), false);
  bool any = false;
  forEachConnectionNamed(h, [&](std::string_view n) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!drop[i] && sameName(fields[i].name, n)) {
        drop[i] = true;
        any = true;
      }
    }
  });
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!drop[i] && isHopHeader(fields[i].name) && !keep(fields[i])) {
      drop[i] = true;
      any = true;
    }
  }
  if (any) h.Remove(std::span<const bool>(drop, fields.size()));
}

// Where one field sits in a header, found in one pass with the others.
struct fieldSpot {
  std::string_view name;
  int first = -1;          // index of its first field, -1: absent
  int count = 0;           // fields of the name, placeholders included
  bool hasValue = false;   // some field with a value (not a placeholder)
};

void locate(const lib::http::Header& h, std::span<fieldSpot> spots) {
  const auto& fields = h.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    for (fieldSpot& s : spots) {
      if (!sameName(fields[i].name, s.name)) continue;
      if (s.first < 0) s.first = static_cast<int>(i);
      ++s.count;
      if (!fields[i].placeholder) s.hasValue = true;
      break;
    }
  }
}

// A field the earlier handlers marked to be left out: present with no
// values at all.
bool omitted(const fieldSpot& s) { return s.count > 0 && !s.hasValue; }

// Header::Set for the one field of a located name.
void setAt(lib::http::Header& h, const fieldSpot& s, std::string_view value) {
  lib::http::Header::Field& f = h.FieldsKeepingChecks()[static_cast<size_t>(s.first)];
  f.value.assign(value);
  f.placeholder = false;
  // A name already checked stays fit for the wire; the value is checked here
  // once, so the head writer need not check the field again.
  f.checked = f.checked && lib::http::ValidHeaderFieldValue(value);
}

std::string lastValue(const lib::http::Header& h, std::string_view name) {
  std::string_view last;
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (!f.placeholder && sameName(f.name, name)) last = f.value;
  }
  return std::string(last);
}

}  // namespace

const lib::Error& ErrNoUpstreams() {
  static const lib::Error e = lib::Error::Lasting("no upstreams available");
  return e;
}

const lib::Error& ErrIncrementalRefused() {
  static const lib::Error e = lib::Error::Lasting("refusing to forward the message incrementally");
  return e;
}

std::span<const std::string_view> hopHeaders() { return kHopHeaders; }

void removeConnectionHeaders(lib::http::Header& h) {
  std::vector<std::string> named;
  forEachConnectionNamed(h, [&](std::string_view n) { named.emplace_back(n); });
  for (const std::string& n : named) h.Del(n);
}

void stripHopByHopHeaders(lib::http::Header& h) {
  eraseHopFields(h, [](const lib::http::Header::Field&) { return false; });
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
  if (major >= 0 && major <= 9 && minor >= 0 && minor <= 9) {
    const char version[] = {static_cast<char>('0' + major), '.', static_cast<char>('0' + minor)};
    out.append(version, sizeof version);
    out += " Ferni";
    return;
  }
  out += std::to_string(major);
  out += '.';
  out += std::to_string(minor);
  out += " Ferni";
}

namespace {

// The fields `from` (a header's) after dst's own: names dst holds as empty
// lists take the values of their name; without any, the (already canonical)
// fields are appended as they are, marks and all, copied or moved.
template <typename Fields>
void appendFields(lib::http::Header& dst, Fields& from) {
  // One allocation, with room for the few fields added after the copy.
  auto& fields = dst.FieldsKeepingChecks();
  fields.reserve(fields.size() + from.size() + 2);
  const bool placeholders =
      std::any_of(fields.begin(), fields.end(), [](const lib::http::Header::Field& f) { return f.placeholder; });
  for (auto& f : from) {
    if (f.placeholder) continue;
    if (placeholders) {
      dst.Add(f.name, f.value);
    } else if constexpr (std::is_const_v<Fields>) {
      fields.push_back(f);
    } else {
      fields.push_back(std::move(f));
    }
  }
}

}  // namespace

void copyHeader(lib::http::Header& dst, const lib::http::Header& src) { appendFields(dst, src.Fields()); }

void moveHeader(lib::http::Header& dst, lib::http::Header&& src) {
  appendFields(dst, src.FieldsKeepingChecks());
  src.Clear();
}

bool isIncremental(const lib::http::Header& h) {
  // (Asked several times per request of headers that almost never have it.)
  // (The header's name bits answer most headers without a look at a field.)
  if (!h.Has("Incremental")) return false;
  std::vector<std::string_view> values = h.Values("Incremental");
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

lib::Error Handler::prepareRequest(lib::http::Request& req, Replacer& repl, lib::http::Request& out) {
  // Room for the forwarding fields and Via, added below, made before the
  // copy fills it: one allocation, or none.
  out.header.Reserve(req.header.Fields().size() + 5);
  out = req;  // shares the body and the request state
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
  if (hasBody) out.body = std::make_shared<bodyNopCloserIfNotRead>(out.body, &req, &out.trailer);

  if (incrementalRequestConflicts(out)) return ErrIncrementalRefused();
  normalizeIncrementalRequest(out);
  // (Reading ahead is the caller's: it needs to await.)

  out.close = false;
  if (!out.header.Has("User-Agent")) out.header.AppendCanonical("User-Agent", "");
  // (The server accepts no TLS early data, so "Early-Data" never applies.)

  const std::string upgrade = upgradeType(out.header);
  // "Te: trailers" passes (alone), unless a Connection field names Te.
  const bool teTrailers = tokenListHas(out.header, "Te", "trailers");
  bool teKept = false;
  eraseHopFields(out.header, [&](const lib::http::Header::Field& f) {
    if (!teTrailers || teKept || !sameName(f.name, "Te")) return false;
    teKept = true;
    return true;
  });
  if (teKept) {
    for (lib::http::Header::Field& f : out.header.FieldsKeepingChecks()) {
      if (!sameName(f.name, "Te")) continue;
      f.name = "Te";
      f.value = "trailers";
      f.placeholder = false;
      f.checked = false;
      break;
    }
  }
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }

  // The peer's address is split once, for both uses below.
  std::optional<std::string_view> peerHost;
  if (std::string_view host, port; lib::net::SplitHostPortView(req.remote_addr, host, port)) peerHost = host;
  if (RequestState* state = StateOf(req)) {
    // The client's address for the PROXY header and for keeping upstream
    // connections of different clients apart. When the client is the peer
    // itself, its port is known too.
    state->ResolveClient();
    // (A host that equals the peer's holds no port.)
    SetVar(req, "reverse_proxy.proxy_protocol_info",
           peerHost && *peerHost == state->client_ip ? req.remote_addr : state->client_ip);
  }
  if (!upgrade.empty() && isWebsocket(out)) SetVar(req, "reverse_proxy.tls_h1_only", true);

  if (lib::Error err = addForwardedHeaders(out, peerHost)) return err;
  std::string via;
  appendVia(via, req.proto_major, req.proto_minor);
  out.header.AppendCheckedCanonical("Via", via);  // digits and a constant
  return {};
}

lib::Error Handler::addForwardedHeaders(lib::http::Request& req, std::optional<std::string_view> peerHost) const {
  RequestState* state = StateOf(req);
  if (state) state->ResolveClient();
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
    if (!peerHost) {
      req.header.Del("X-Forwarded-For");
      req.header.Del("X-Forwarded-Proto");
      req.header.Del("X-Forwarded-Host");
      return {};
    }
    clientIP = peerHost->substr(0, peerHost->find('%'));
    if (!trustedProxies.empty()) {
      if (std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(clientIP)) {
        for (const lib::net::IPPrefix& p : trustedProxies) {
          if (p.Contains(*ip) || p.Contains(ip->Unmap())) {
            trusted = true;
            break;
          }
        }
      }
    }
  }

  std::array<fieldSpot, 3> spots{fieldSpot{"X-Forwarded-For"}, fieldSpot{"X-Forwarded-Proto"},
                                 fieldSpot{"X-Forwarded-Host"}};
  locate(req.header, spots);
  const fieldSpot& xff = spots[0];
  const fieldSpot& xfp = spots[1];
  const fieldSpot& xfh = spots[2];
  // With at most one field of each name, a value goes in place (or at the
  // end) and no other field moves; otherwise Header::Set does the work.
  bool inPlace = xff.count <= 1 && xfp.count <= 1 && xfh.count <= 1;
  auto set = [&](const fieldSpot& s, std::string_view value) {
    if (!inPlace) {
      req.header.Set(s.name, value);
    } else if (s.first < 0) {
      // (The names are constants, fit for the wire.)
      if (lib::http::ValidHeaderFieldValue(value)) {
        req.header.AppendCheckedCanonical(s.name, value);
      } else {
        req.header.AppendCanonical(s.name, value);
      }
    } else {
      setAt(req.header, s, value);
    }
  };

  if (!omitted(xff)) {
    // (What came before counts only from a trusted proxy.)
    const std::string prior =
        trusted && xff.hasValue ? lib::Join(req.header.Values("X-Forwarded-For"), ", ") : std::string();
    if (!prior.empty()) {
      set(xff, clientIP.empty() ? prior : prior + ", " + clientIP);
    } else if (!clientIP.empty()) {
      set(xff, clientIP);
    } else if (!trusted) {
      req.header.Del("X-Forwarded-For");
      inPlace = false;
    }
  }

  std::string proto = req.tls ? "https" : "http";
  if (trusted && xfp.hasValue) {
    std::string last = lastValue(req.header, "X-Forwarded-Proto");
    if (!last.empty()) proto = std::move(last);
  }
  if (!omitted(xfp)) set(xfp, proto);

  std::string host = req.host;
  if (trusted && xfh.hasValue) {
    std::string last = lastValue(req.header, "X-Forwarded-Host");
    if (!last.empty()) host = std::move(last);
  }
  if (!omitted(xfh)) set(xfh, host);
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy

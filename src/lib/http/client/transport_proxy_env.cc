/*
 * Decides for each request which proxy it goes through, if any. The settings, given by the caller
 * or read from environment variables, are parsed once into a ProxyEnv that the returned function
 * keeps and never changes. On a call the function picks an address by scheme, checks the target
 * against the exclusions and only then parses the proxy address. An empty URL as the answer means
 * a direct connection; a null function means no proxy is set for either scheme.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/client/transport.h"
#include "lib/net/host_port.h"
#include "lib/net/ip.h"

namespace ferni::lib::http {

namespace {

// One NO_PROXY entry.
struct Exclusion {
  // kDomain matches the name itself and its subdomains, kSuffix the subdomains alone.
  enum class Kind { kAll, kDomain, kSuffix, kIP, kCIDR } kind = Kind::kDomain;
  std::string name;  // lower case; for kSuffix without the leading dot
  std::vector<uint8_t> ip;
  int prefix = 0;
  std::string port;  // empty: any
};

struct ProxyEnv {
  std::string http_proxy, https_proxy;
  std::vector<Exclusion> exclusions;
};

// A variable that is set but empty counts as unset, so the lower-case one still gets its turn.
std::string getenvEither(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// For 12 bits the masks are 0xff and then 0xf0. Addresses of different lengths do not match, so an
// IPv4 host is never inside an IPv6 range; 0 bits match every address of the same length.
bool prefixMatch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int bits) {
  if (a.size() != b.size()) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::vector<Exclusion> parseNoProxy(std::string_view list) {
  std::vector<Exclusion> out;
  for (std::string_view item : Split(list, ",")) {
    item = TrimSpace(item);
    if (item.empty()) continue;
    Exclusion e;
    if (item == "*") {
      e.kind = Exclusion::Kind::kAll;
      out.push_back(std::move(e));
      continue;
    }
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      auto ip = net::ParseIP(item.substr(0, slash));
      if (!ip) continue;
      try {
        e.prefix = std::stoi(std::string(item.substr(slash + 1)));
      } catch (...) {
        continue;
      }
      // The limit is 32 bits for IPv4 and 128 for IPv6, which also keeps prefixMatch within both
      // vectors.
      if (e.prefix < 0 || e.prefix > static_cast<int>(ip->size() * 8)) continue;
      e.kind = Exclusion::Kind::kCIDR;
      e.ip = std::move(*ip);
      out.push_back(std::move(e));
      continue;
    }
    std::string host(item);
    // "example.com:8080" limits the entry to that port. Without a port, "[::1]" still has to lose
    // its brackets to parse as an address.
    if (auto hp = net::SplitHostPort(item); hp.ok()) {
      host = hp->host;
      e.port = hp->port;
    } else if (host.starts_with('[') && host.ends_with(']')) {
      host = host.substr(1, host.size() - 2);
    }
    if (auto ip = net::ParseIP(host)) {
      e.kind = Exclusion::Kind::kIP;
      e.ip = std::move(*ip);
    } else if (host.starts_with('.')) {
      e.kind = Exclusion::Kind::kSuffix;
      e.name = ToLowerASCII(host.substr(1));
    } else {
      if (host.starts_with("*.")) host = host.substr(1);
      e.kind = host.starts_with('.') ? Exclusion::Kind::kSuffix : Exclusion::Kind::kDomain;
      e.name = ToLowerASCII(host.starts_with('.') ? host.substr(1) : host);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Whether a request to host:port goes without a proxy.
bool excluded(const ProxyEnv& env, std::string_view host_in, std::string_view port) {
  const std::string host = ToLowerASCII(host_in);
  // Loopback targets go direct even when the exclusion list is empty.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto ip = net::ParseIP(host);
  if (ip && ((ip->size() == 4 && (*ip)[0] == 127) ||
             (ip->size() == 16 && std::all_of(ip->begin(), ip->end() - 1, [](uint8_t b) { return b == 0; }) &&
              ip->back() == 1)))
    return true;
  for (const Exclusion& e : env.exclusions) {
    if (!e.port.empty() && e.port != port) continue;
    switch (e.kind) {
      case Exclusion::Kind::kAll:
        return true;
      case Exclusion::Kind::kIP:
        if (ip && *ip == e.ip) return true;
        break;
      case Exclusion::Kind::kCIDR:
        if (ip && prefixMatch(*ip, e.ip, e.prefix)) return true;
        break;
      case Exclusion::Kind::kDomain:
        // The byte before the match must be a dot: in api.example.com it is at 15 - 11 - 1 = 3,
        // while notexample.com has a "t" at index 2 and does not match.
        if (host == e.name || (host.size() > e.name.size() && host.ends_with(e.name) &&
                               host[host.size() - e.name.size() - 1] == '.'))
          return true;
        break;
      case Exclusion::Kind::kSuffix:
        if (host.size() > e.name.size() && host.ends_with(e.name) && host[host.size() - e.name.size() - 1] == '.')
          return true;
        break;
    }
  }
  return false;
}

Result<URL> parseProxy(const std::string& raw) {
  Result<URL> u = ParseURL(raw);
  // A bare "host:port" may fail to parse or come out without a host; both lead to the second try.
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    // "proxy:3128" means an HTTP proxy.
    Result<URL> again = ParseURL("http://" + raw);
    if (again.ok() && !again->host.empty()) return again;
    return Errorf("invalid proxy address %q", raw);
  }
  return u;
}

}  // namespace

ProxyFunc ProxyFromSettings(const ProxySettings& settings) {
  // No proxy for any scheme: no function to ask per request.
  if (settings.http_proxy.empty() && settings.https_proxy.empty()) return nullptr;
  auto env = std::make_shared<ProxyEnv>();
  env->http_proxy = settings.http_proxy;
  env->https_proxy = settings.https_proxy;
  env->exclusions = parseNoProxy(settings.no_proxy);
  // The address is parsed on each call that needs it, so a bad one shows up as the error of a
  // request, not while the settings are read.
  return [env = std::shared_ptr<const ProxyEnv>(std::move(env))](const Request& req) -> Result<URL> {
    const std::string& raw = req.url.scheme == "https" ? env->https_proxy : env->http_proxy;
    if (raw.empty()) return URL();
    std::string_view port = req.url.Port();
    if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
    if (excluded(*env, req.url.Hostname(), port)) return URL();
    return parseProxy(raw);
  };
}

ProxyFunc ProxyFromEnvironment() {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const ProxyFunc fn = ProxyFromSettings(ProxySettings{
      getenvEither("HTTP_PROXY", "http_proxy"),
      getenvEither("HTTPS_PROXY", "https_proxy"),
      getenvEither("NO_PROXY", "no_proxy"),
  });
  return fn;
}

}  // namespace ferni::lib::http

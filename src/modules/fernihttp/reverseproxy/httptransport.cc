/*
 * Carries proxied requests to an upstream over HTTP/1.1, HTTP/2, h2c or HTTP/3. The config block
 * parser only fills fields; Provision then turns them into a dialer, resolver, proxy choice, TLS
 * settings and client transport, and round trips fail until it has succeeded. Each request first
 * gets its scheme, then goes to the HTTP/3 transport, straight to the shared client transport, or
 * through a detour that attaches its own dial function, connection key or TLS name. The chosen
 * upstream travels in the request's context, and failed dials are wrapped as dial errors.
 */
#include "modules/fernihttp/reverseproxy/httptransport.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ferni/network_address.h"
#include "ferni/proxy_func.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/base64.h"
#include "lib/log/logger.h"
#include "lib/base/byte_size.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/async/with_ctx.h"
#include "lib/crypto/cert_pool.h"
#include "lib/http/h2/h2_client_conn.h"
#include "lib/net/host_port.h"
#include "lib/net/ip_prefix.h"
#include "lib/proxyproto/header.h"
#include "lib/tls/certified_key.h"
#include "modules/fernitls/tls_values.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::reverseproxy {

using namespace std::string_view_literals;

// The context holds a plain pointer, so the DialInfo must outlive the request's round trip.
// Readers check twice: the key may be absent, and the pointer under it may be null.
const lib::async::Key<const DialInfo*> kDialInfoCtxKey("reverse_proxy.dial_info");

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives the system
// error with its path; an empty file gives an empty string.
lib::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lib::SysErrorFromErrno("open", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP connection whose every read and write must finish within its
// timeout, so a stalled upstream ends the exchange while a steady trickle
// keeps it alive.
class rwTimeoutConn final : public lib::net::Conn {
 public:
  rwTimeoutConn(lib::net::ConnPtr next, lib::Duration read, lib::Duration write)
      : next_(std::move(next)), read_(read), write_(write) {}

  // The timer is made anew for each call, so the limit applies to the wait for the next bytes and
  // not to the whole response. When it runs out, the exception from the interrupted read becomes a
  // timeout error.
  lib::async::Task<lib::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // A zero or negative limit means none, and the call then goes through without a timer.
    if (read_.Nanoseconds() <= 0) co_return co_await next_->ReadSome(buf);
    auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Ctx(), read_.ToChrono());
    lib::Result<std::size_t> n = lib::Error("read: canceled");
    try {
      n = co_await lib::async::WithCtx(ctx, next_->ReadSome(buf));
    } catch (const boost::system::system_error&) {
      n = timedOut("read");
    }
    cancel();
    co_return n;
  }
  // One deadline covers the whole call, however many pieces data holds. Otherwise it works as
  // ReadSome does, with its own limit.
  lib::async::Task<lib::Error> Write(std::span<const std::span<const char>> data) override {
    if (write_.Nanoseconds() <= 0) co_return co_await next_->Write(data);
    auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Ctx(), write_.ToChrono());
    lib::Error err;
    try {
      err = co_await lib::async::WithCtx(ctx, next_->Write(data));
    } catch (const boost::system::system_error&) {
      err = timedOut("write");
    }
    cancel();
    co_return err;
  }
  // Not a coroutine, so it cannot wait on a timer; it is passed on without a limit.
  lib::Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows) override {
    return next_->TryWrite(data, more_follows);
  }
  lib::async::Task<lib::Error> CloseWrite() override { return next_->CloseWrite(); }
  void Close() override { next_->Close(); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return next_->Executor(); }
  bool InputPending() const override { return next_->InputPending(); }

 private:
  // Closes the connection, because an interrupted read or write leaves the stream at an unknown
  // point and it must not be used again. The error wraps ErrDeadlineExceeded so that callers can
  // recognise a timeout beneath the message.
  lib::Error timedOut(std::string_view op) {
    next_->Close();
    return lib::Error::Wrap(lib::Sprintf("%s tcp %s: i/o timeout", op, next_->RemoteAddr()),
                            lib::ErrDeadlineExceeded());
  }

  lib::net::ConnPtr next_;
  lib::Duration read_, write_;
};

// What a dial function needs, before and after connecting: the dialer's options carry the limit
// for the dial itself, the two durations apply to the open connection.
struct dialSettings {
  lib::http::DialerOptions dialer;
  lib::Duration readTimeout, writeTimeout;
};

// Takes ownership of the connection and returns it bare when neither limit is set. One positive
// limit is enough to wrap it; the other direction then passes straight through.
lib::net::ConnPtr withTimeouts(lib::net::ConnPtr conn, const dialSettings& s) {
  if (s.readTimeout.Nanoseconds() <= 0 && s.writeTimeout.Nanoseconds() <= 0) return conn;
  return std::make_unique<rwTimeoutConn>(std::move(conn), s.readTimeout, s.writeTimeout);
}

// Dials for the client transport; a failure to connect is marked so the
// proxy knows the request never left.
lib::http::DialFunc markingDialer(dialSettings settings) {
  auto s = std::make_shared<const dialSettings>(std::move(settings));
  // The coroutine reads s from the function object, not from its own frame, so the function must
  // stay alive until the dial has finished. Copies of it share one set of settings.
  return [s](lib::async::Ctx ctx, std::string network,
             std::string address) -> lib::async::Task<lib::Result<lib::net::ConnPtr>> {
    lib::Result<lib::net::ConnPtr> conn = co_await lib::http::DialStream(ctx, network, address, s->dialer);
    if (!conn) co_return NewDialError(conn.error());
    co_return withTimeouts(std::move(*conn), *s);
  };
}

// Upstream names resolved through the configured DNS servers. (Free
// coroutines: their arguments live in the frame, whatever happens to the
// function object that started them.)
lib::async::Task<lib::Result<std::vector<std::string>>> lookupVia(std::shared_ptr<const lib::dns::Resolver> r,
                                                                  lib::async::Ctx ctx, std::string network,
                                                                  std::string host) {
  // The network name decides which address family is asked for. Addresses are handed on as text,
  // in the order the resolver gave them.
  lib::Result<std::vector<lib::dns::IPRecord>> ips = co_await r->LookupIP(ctx, host, lib::dns::FamilyOfNetwork(network));
  if (!ips) co_return ips.error();
  std::vector<std::string> out;
  out.reserve(ips->size());
  for (const lib::dns::IPRecord& rec : *ips) out.push_back(rec.ip.String());
  co_return out;
}

// Connections to DNS servers: TCP through the transport's dialer with its
// timeout, UDP on a fresh socket.
lib::async::Task<lib::Result<lib::net::ConnPtr>> dialDNS(std::shared_ptr<const lib::http::DialerOptions> dialer,
                                                         lib::async::Ctx ctx, std::string network,
                                                         std::string address) {
  // Matches tcp, tcp4 and tcp6. ParseAddresses lets through only these and the udp names, so what
  // remains here is UDP.
  if (network.starts_with("tcp")) co_return co_await lib::http::DialStream(ctx, network, address, *dialer);
  co_return co_await lib::dns::DialDefault(ctx, network, address);
}

}  // namespace

// Fills servers from Addresses and must run before NewResolver, which copies that list. An entry
// with neither network nor port means UDP on port 53. Clearing first makes a repeated call
// harmless; after an error the list may be partly filled and should not be used.
lib::Error UpstreamResolver::ParseAddresses() {
  if (Addresses.empty()) return lib::Error("resolver must have at least one address");
  servers.clear();
  for (const std::string& a : Addresses) {
    lib::Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(a, "udp", 53);
    if (!addr) return addr.error();
    if (addr->StartPort != addr->EndPort) {
      return lib::Errorf("resolver address must have exactly one address; cannot call %v", addr->String());
    }
    static constexpr std::string_view kNetworks[] = {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6"};
    // The address parser also accepts networks such as unix sockets, so those are turned down here
    // by name.
    if (std::find(std::begin(kNetworks), std::end(kNetworks), addr->Network) == std::end(kNetworks)) {
      return lib::Errorf("resolver address %s: network %s is not usable for DNS (udp or tcp)", a, addr->Network);
    }
    servers.push_back(lib::dns::Server{addr->Network, addr->JoinHostPort(0)});
  }
  return {};
}

// Builds a resolver over the parsed servers. Its dial function owns the dialer options and passes
// a share to each dial, so a lookup in progress does not depend on this object.
std::shared_ptr<lib::dns::Resolver> UpstreamResolver::NewResolver(lib::Duration dialTimeout,
                                                                  lib::Duration fallbackDelay) const {
  lib::dns::ResolverOptions o;
  o.servers = servers;
  auto dialer = std::make_shared<lib::http::DialerOptions>();
  dialer->timeout = dialTimeout;
  dialer->fallback_delay = fallbackDelay;
  o.dial = [dialer](lib::async::Ctx ctx, std::string network, std::string address) {
    return dialDNS(dialer, std::move(ctx), std::move(network), std::move(address));
  };
  // Leave room for the retry on another server within one dial's limit.
  if (dialTimeout > lib::Duration() && dialTimeout.Nanoseconds() / 2 < o.timeout.Nanoseconds()) {
    // With a dial timeout of 3 s, a longer query timeout is cut to 1.5 s, so two tries fit. A
    // shorter one is kept, and a dial timeout of zero changes nothing.
    o.timeout = lib::Duration(dialTimeout.Nanoseconds() / 2);
  }
  return std::make_shared<lib::dns::Resolver>(std::move(o));
}

FERNI_REGISTER_MODULE(HTTPTransport);

ModuleInfo HTTPTransport::FerniModule() const {
  return MakeModuleInfo<HTTPTransport>("http.reverse_proxy.transport.http");
}

// Has three outcomes: an error, settings, or an empty optional when no option here asked for a
// change, in which case the caller keeps its defaults. HandshakeTimeout and ExceptPorts are not
// read here, so setting only those still gives the empty one.
lib::Result<std::optional<lib::tls::ClientSettings>> TLSConfig::MakeTLSClientConfig() const {
  lib::tls::ClientSettings cfg;
  bool changed = false;
  if (!ClientCertificateFile.empty() && ClientCertificateKeyFile.empty()) {
    return lib::Error("client_certificate_file specified without client_certificate_key_file");
  }
  if (ClientCertificateFile.empty() && !ClientCertificateKeyFile.empty()) {
    return lib::Error("client_certificate_key_file specified without client_certificate_file");
  }
  if (!ClientCertificateFile.empty()) {
    lib::Result<std::string> cert = readFile(ClientCertificateFile);
    if (!cert) return lib::Errorf("loading client certificate key pair: %v", cert.error());
    lib::Result<std::string> key = readFile(ClientCertificateKeyFile);
    if (!key) return lib::Errorf("loading client certificate key pair: %v", key.error());
    auto pair = lib::tls::CertifiedKey::FromPEM(*cert, *key);
    if (!pair) return lib::Errorf("loading client certificate key pair: %v", pair.error());
    cfg.certificates.push_back(*pair);
    changed = true;
  }
  if (!ClientCertificateAutomate.empty()) {
    // Fails provisioning instead of going on without the client certificate that the config asked
    // for.
    return lib::Error(
        "client_certificate_automate: certificates managed by the tls app are not available to upstream "
        "connections yet");
  }
  if (!RootCAPool.empty() || !RootCAPEMFiles.empty()) {
    lib::log::Log().Warn(
        "root_ca_pool and root_ca_pem_files are deprecated. Use one of the tls.ca_pool.source modules instead");
    // Certificates from the inline list and from the files go into one pool, which becomes the set
    // of roots.
    auto pool = std::make_shared<lib::crypto::CertPool>();
    for (const std::string& b64 : RootCAPool) {
      // Base64 DER is PEM without its armour and line breaks.
      std::string pem = "-----BEGIN CERTIFICATE-----\n";
      // Breaks the text into PEM lines of 64 characters: 100 characters become one line of 64 and
      // one of 36, as substr stops at the end of the string.
      for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
      pem += "-----END CERTIFICATE-----\n";
      lib::Result<size_t> added = pool->AppendPEM(pem);
      // A count of zero is an error too, so that an entry holding no certificate is noticed here
      // and not at the first handshake.
      if (!added || *added == 0) {
        return lib::Errorf("parsing CA certificate: %v", added ? lib::Error("no certificate") : added.error());
      }
    }
    for (const std::string& path : RootCAPEMFiles) {
      lib::Result<std::string> pem = readFile(path);
      if (!pem) return lib::Errorf("failed reading ca cert: %v", pem.error());
      lib::Result<size_t> added = pool->AppendPEM(*pem);
      if (!added) return lib::Errorf("failed reading ca cert: %v", added.error());
    }
    cfg.roots = std::move(pool);
    changed = true;
  }
  if (!CARaw.empty()) {
    // Either way a ca setting ends in an error; this check comes first so that a conflict with the
    // older options is named as such.
    if (!RootCAPool.empty() || !RootCAPEMFiles.empty()) return lib::Error("conflicting config for Root CA pool");
    return lib::Error("ca: trust pool modules are not available to upstream connections yet");
  }
  if (!Renegotiation.empty() && Renegotiation != "never" && Renegotiation != "once" && Renegotiation != "freely") {
    return lib::Errorf("invalid TLS renegotiation level: %v", Renegotiation);
  }
  // "never" is left to the default and does not set changed, so on its own it still yields the
  // empty optional.
  if (Renegotiation == "once" || Renegotiation == "freely") {
    cfg.renegotiation =
        Renegotiation == "once" ? lib::tls::Renegotiation::kOnce : lib::tls::Renegotiation::kFreely;
    changed = true;
  }
  for (const std::string& name : Curves) {
    std::optional<uint16_t> id = fernitls::curveByName(name);
    if (!id) return lib::Errorf("unsupported curve: %s", name);
    // The first mention sets the preference; repeats add nothing.
    if (std::find(cfg.curves.begin(), cfg.curves.end(), *id) == cfg.curves.end()) cfg.curves.push_back(*id);
    changed = true;
  }
  if (!ServerName.empty()) {
    cfg.server_name = ServerName;
    changed = true;
  }
  if (InsecureSkipVerify) {
    cfg.insecure_skip_verify = true;
    changed = true;
  }
  if (!changed) return std::optional<lib::tls::ClientSettings>();
  return std::optional<lib::tls::ClientSettings>(std::move(cfg));
}

// Checks the versions before building anything. transport_ is set last, so after a failure it
// stays null and RoundTrip answers with an error.
lib::Error HTTPTransport::Provision(Context& ctx) {
  if (Versions.empty()) Versions = {"1.1", "2"};
  for (const std::string& v : Versions) {
    if (v != "1.1" && v != "2" && v != "h2c" && v != "3") {
      return lib::Errorf("unsupported HTTP version: %s, supported version: %s", v, "1.1, 2, h2c, 3");
    }
  }
  lib::Result<lib::http::TransportOptions> opts = NewTransportOptions(ctx);
  if (!opts) return opts.error();
  transport_ = std::make_shared<lib::http::Transport>(std::move(*opts));
  return {};
}

// Does more than return options: it writes defaults into the config fields and sets the members
// that later requests use, among them dialer_, resolver_, networkProxy_, serverNamePlaceholders_
// and h3Transport_.
lib::Result<lib::http::TransportOptions> HTTPTransport::NewTransportOptions(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (!KeepAliveCfg) KeepAliveCfg.emplace();
  // Zero stands for "not set" in these fields. A negative value is kept, which gives the config a
  // way to say something other than the default.
  if (KeepAliveCfg->ProbeInterval.Nanoseconds() == 0) KeepAliveCfg->ProbeInterval = lib::kSecond * 30;
  if (KeepAliveCfg->IdleConnTimeout.Nanoseconds() == 0) KeepAliveCfg->IdleConnTimeout = lib::kMinute * 2;
  if (KeepAliveCfg->MaxIdleConnsPerHost == 0) KeepAliveCfg->MaxIdleConnsPerHost = 32;
  if (DialTimeout.Nanoseconds() == 0) DialTimeout = lib::kSecond * 3;

  lib::http::TransportOptions o;
  lib::http::DialerOptions dialer;
  dialer.timeout = DialTimeout;
  // A negative probe interval got past the default above and reaches the dialer as zero.
  dialer.keep_alive = KeepAliveCfg->ProbeInterval.Nanoseconds() > 0 ? KeepAliveCfg->ProbeInterval : lib::Duration();
  dialer.fallback_delay = FallbackDelay;

  if (!LocalAddress.empty()) {
    lib::Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(LocalAddress, "tcp", 0);
    if (!addr) return addr.error();
    if (addr->PortRangeSize() > 1) return lib::Error("local_address must be a single address, not a port range");
    if (addr->Network == "udp" || addr->Network == "udp4" || addr->Network == "udp6") {
      return lib::Error("local_address must be a TCP address, not a UDP address");
    }
    if (addr->Network == "tcp" || addr->Network == "tcp4" || addr->Network == "tcp6") {
      // Without a port in the setting the start port is 0, and only the host is passed on, leaving
      // the choice of local port open.
      dialer.local_address = addr->StartPort == 0 ? addr->Host : addr->JoinHostPort(0);
    } else if (addr->IsUnixNetwork()) {
      return lib::Error("local_address: dialing from a unix socket address is not supported");
    } else {
      return lib::Error("unsupported network");
    }
  }
  if (Resolver) {
    // Must come before NewResolver, which works from the servers parsed here.
    if (lib::Error err = Resolver->ParseAddresses()) return err;
    resolver_ = Resolver->NewResolver(DialTimeout);
    // The function holds its own share of the resolver and hands one to each lookup's frame, so a
    // lookup keeps its resolver until it ends.
    dialer.lookup = [r = resolver_](lib::async::Ctx ctx, std::string network, std::string host) {
      return lookupVia(r, std::move(ctx), std::move(network), std::move(host));
    };
  }
  // The dialer is copied here, so its timeouts, local address and lookup function must all be set
  // by now.
  o.dial = markingDialer(dialSettings{dialer, ReadTimeout, WriteTimeout});
  o.dialer = dialer;

  if (!ForwardProxyURL.empty()) {
    ctx.Logger(this).Warn("forward_proxy_url is deprecated; use network_proxy instead");
    // Marshalling quotes and escapes the URL, so it can be placed in the JSON text below. The
    // result takes the place of any network_proxy value, and the old field is then cleared,
    // leaving one source for the proxy.
    lib::Result<std::string> url = lib::json::Marshal(ForwardProxyURL);
    if (!url) return url.error();
    NetworkProxyRaw = lib::json::RawJSON("{\"from\":\"url\",\"url\":" + *url + "}");
    ForwardProxyURL.clear();
  }
  lib::http::ProxyFunc chooseProxy;
  if (!NetworkProxyRaw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &HTTPTransport::NetworkProxyRaw);
    if (!loaded) return lib::Errorf("failed to load network_proxy module: %v", loaded.error());
    // Held in a member so that the module stays loaded while the function it produced is in use.
    networkProxy_ = loaded->one;
    auto* producer = dynamic_cast<ProxyFuncProducer*>(networkProxy_.get());
    if (producer == nullptr) {
      return lib::Errorf("network_proxy module is not a proxy function producer: %s", GetModuleID(networkProxy_.get()));
    }
    // An empty function means no proxy at all, whatever the environment says.
    chooseProxy = producer->GetProxyFunc();
  } else {
    chooseProxy = lib::http::ProxyFromEnvironment();
  }
  if (chooseProxy) {
    // Wraps the choice to note the proxy in the request's variables. An empty host means a direct
    // connection and leaves the variable unset; errors pass through unchanged.
    o.proxy = [chooseProxy](const lib::http::Request& req) -> lib::Result<lib::http::URL> {
      lib::Result<lib::http::URL> u = chooseProxy(req);
      if (u && !u->host.empty()) SetVar(req, "reverse_proxy.proxy", u->String());
      return u;
    };
  }
  // The block parser checks this as well, but a JSON config does not go through that parser.
  if (!ProxyProtocol.empty() && ProxyProtocol != "v1" && ProxyProtocol != "v2") {
    return lib::Error("unexpected proxy protocol version");
  }
  // Kept for roundTripWithOptions, which dials by itself when a PROXY header has to be sent first.
  dialer_ = dialer;

  o.max_conns_per_host = MaxConnsPerHost;
  o.response_header_timeout = ResponseHeaderTimeout;
  o.expect_continue_timeout = ExpectContinueTimeout;
  // For these sizes, zero or less keeps the library's default. The test also stops a negative
  // number from turning into a huge size_t.
  if (MaxResponseHeaderSize > 0) o.max_response_header_bytes = static_cast<size_t>(MaxResponseHeaderSize);
  if (ReadBufferSize > 0) o.read_buffer_size = static_cast<size_t>(ReadBufferSize);
  if (WriteBufferSize > 0) o.write_buffer_size = static_cast<size_t>(WriteBufferSize);

  if (TLS) {
    o.tls_handshake_timeout = TLS->HandshakeTimeout;
    lib::Result<std::optional<lib::tls::ClientSettings>> cfg = TLS->MakeTLSClientConfig();
    if (!cfg) return lib::Errorf("making TLS client config: %v", cfg.error());
    // Without TLS changes, o.tls keeps its defaults.
    if (*cfg) o.tls = std::move(**cfg);
    // A brace marks the name as a template. It is then cleared from the shared options, since the
    // unexpanded text would be used as the server name; each request fills it in later.
    serverNamePlaceholders_ = TLS->ServerName.find('{') != std::string::npos;
    if (serverNamePlaceholders_) o.tls.server_name.clear();
  }

  // Only an explicit false turns keep-alives off; an unset value leaves them on. Compression below
  // follows the same rule.
  o.disable_keep_alives = KeepAliveCfg->Enabled.has_value() && !*KeepAliveCfg->Enabled;
  o.max_idle_conns = KeepAliveCfg->MaxIdleConns;
  o.max_idle_conns_per_host = KeepAliveCfg->MaxIdleConnsPerHost;
  o.idle_conn_timeout = KeepAliveCfg->IdleConnTimeout;
  o.disable_compression = Compression.has_value() && !*Compression;

  const bool has3 = std::find(Versions.begin(), Versions.end(), "3") != Versions.end();
  // Versions of 2 and 3 together are refused, for example, because RoundTrip sends everything to
  // the HTTP/3 transport once there is one.
  if (has3 && Versions.size() > 1) {
    return lib::Error("if HTTP/3 is enabled to the upstream, no other HTTP versions are supported");
  }
  if (has3) {
    // Copies from o, so limits, TLS and keep-alive settings have to be complete before this point;
    // what is set on o afterwards does not reach HTTP/3.
    lib::Result<std::shared_ptr<lib::http::H3Transport>> h3 = lib::http::H3Transport::New(newH3TransportOptions(o));
    if (!h3) return h3.error();
    h3Transport_ = std::move(*h3);
  }
  const bool has = [&] {
    return std::find(Versions.begin(), Versions.end(), "2") != Versions.end();
  }();
  const bool hasH2C = std::find(Versions.begin(), Versions.end(), "h2c") != Versions.end();
  // The default of 1.1 and 2 gives h1 and h2 without h2c. Listing h2c turns h2 on and h1 off, even
  // when 1.1 is listed beside it.
  o.h2 = has || hasH2C;
  o.h2c = hasH2C;
  o.h1 = !hasH2C;
  // Done before Provision builds the client transport from these options.
  if (o.h2) lib::http::RegisterH2Client();
  return o;
}

// Carries the finished client options over to HTTP/3, so both transports share the same limits and
// defaults. The upstream's address and any templated server name are found per request by the
// target function.
lib::http::H3TransportOptions HTTPTransport::newH3TransportOptions(const lib::http::TransportOptions& o) const {
  lib::http::H3TransportOptions h;
  // Its own copy of the TLS settings (the server name left out when it
  // holds placeholders: it is resolved per request below).
  h.tls = o.tls;
  h.dial_timeout = DialTimeout;
  // Without a positive value, the HTTP/3 transport keeps its own handshake default.
  if (TLS && TLS->HandshakeTimeout.Nanoseconds() > 0) h.handshake_timeout = TLS->HandshakeTimeout;
  h.disable_keep_alives = o.disable_keep_alives;
  h.max_idle_conns = o.max_idle_conns;
  h.max_idle_conns_per_host = o.max_idle_conns_per_host;
  h.max_conns_per_host = o.max_conns_per_host;
  h.idle_conn_timeout = o.idle_conn_timeout;
  h.response_header_timeout = o.response_header_timeout;
  h.expect_continue_timeout = o.expect_continue_timeout;
  h.max_response_header_bytes = o.max_response_header_bytes;
  h.disable_compression = o.disable_compression;
  // Copied into the function below, so that it does not refer back to this object. Empty means
  // that no name is resolved per request.
  const std::string serverName = serverNamePlaceholders_ ? TLS->ServerName : std::string();
  h.target = [serverName](const lib::http::Request& req) -> lib::Result<lib::http::H3Target> {
    lib::http::H3Target t;
    // The socket the proxy chose, over UDP.
    if (const DialInfo* const* di = req.Context().Value(kDialInfoCtxKey); di != nullptr && *di != nullptr) {
      if ((*di)->Network.starts_with("unix")) {
        // Marked as a dial error because nothing has been sent at this point.
        return NewDialError(lib::Errorf("dial %s: HTTP/3 needs a UDP address", (*di)->String()));
      }
      t.address = (*di)->Address;
    }
    if (!serverName.empty()) {
      Replacer* repl = GetReplacer(req);
      t.server_name = repl ? repl->ReplaceAll(serverName, "") : serverName;
    }
    return t;
  };
  return h;
}

// Either transport may be missing if provisioning failed early. The client transport gives up only
// its idle connections here, while the HTTP/3 one is closed as a whole.
lib::Error HTTPTransport::Cleanup() {
  if (transport_) transport_->CloseIdleConnections();
  if (h3Transport_) {
    h3Transport_->CloseIdleConnections();
    h3Transport_->Close();
  }
  return {};
}

// The presence of TLS settings turns TLS on, except for listed ports. Ports are compared as text,
// so an entry has to be written just as it appears in the URL.
bool HTTPTransport::shouldUseTLS(const lib::http::Request& req) const {
  if (!TLS) return false;
  const std::string_view port = req.url.Port();
  return std::find(TLS->ExceptPorts.begin(), TLS->ExceptPorts.end(), port) == TLS->ExceptPorts.end();
}

// A scheme that is already there wins, so a caller can decide for itself before the round trip.
void HTTPTransport::SetScheme(lib::http::Request& req) const {
  if (!req.url.scheme.empty()) return;
  req.url.scheme = shouldUseTLS(req) ? "https" : "http";
}

// With TLS, the Host header becomes the upstream's own host and port, since the client's Host
// usually does not match what a TLS upstream serves. This depends on the TLS settings alone, not
// on the excepted ports; without TLS, headers are left alone.
std::optional<headers::HeaderOps> HTTPTransport::RequestHeaderOps() const {
  if (!TLS) return std::nullopt;
  headers::HeaderOps ops;
  ops.set["Host"] = {"{http.reverse_proxy.upstream.hostport}"};
  return ops;
}

namespace {

// A coroutine only so that RoundTrip, which is not one, has a task to return for this error.
lib::async::Task<lib::Result<lib::http::ResponsePtr>> notProvisioned() {
  co_return lib::Error("transport is not provisioned");
}

}  // namespace

// Not a coroutine itself: a request that needs no options of its own goes
// straight to the client transport's round trip, one frame less.
lib::async::Task<lib::Result<lib::http::ResponsePtr>> HTTPTransport::RoundTrip(lib::http::Request& req) {
  // This covers HTTP/3 as well, because Provision sets transport_ in that case too.
  if (!transport_) return notProvisioned();
  SetScheme(req);
  // HTTP/3 leaves here: its address and server name come from the target function, and the
  // per-request options below do not apply to it.
  if (h3Transport_) return h3Transport_->RoundTrip(req);
  const DialInfo* const* di = req.Context().Value(kDialInfoCtxKey);
  const bool unixSocket = di != nullptr && *di != nullptr && (*di)->Network.starts_with("unix");
  bool h1Only = false;
  if (req.url.scheme == "https"sv) {
    const PlaceholderValue* v = GetVar(req, "reverse_proxy.tls_h1_only");
    // The variable must hold a real boolean; the string "true" does not count.
    h1Only = v != nullptr && v->kind() == PlaceholderValue::Kind::kBool && v->String() == "true";
  }
  // A templated server name matters only where there is a TLS handshake, so plain requests can
  // still take the short way.
  if (unixSocket || h1Only || !ProxyProtocol.empty() || (serverNamePlaceholders_ && req.url.scheme == "https"sv)) {
    return roundTripWithOptions(req, unixSocket ? (*di)->Address : std::string(), h1Only);
  }
  return transport_->RoundTrip(req);
}

// Builds the options for one request, attaches them to its context and sends it through the shared
// transport. unixPath is taken by value so that it lives in the coroutine's frame; req is a
// reference and must outlive the task.
lib::async::Task<lib::Result<lib::http::ResponsePtr>> HTTPTransport::roundTripWithOptions(lib::http::Request& req,
                                                                                           std::string unixPath,
                                                                                           bool h1Only) {
  const bool unixSocket = !unixPath.empty();
  const bool proxyProtocol = !ProxyProtocol.empty();
  auto opts = std::make_shared<lib::http::ClientRequestOptions>();
  if (proxyProtocol) {
    // Built before dialing, so an unusable client address fails the request without opening a
    // connection.
    lib::Result<std::string> header = proxyProtocolHeader(req);
    if (!header) co_return header.error();
    // Connections carry one client's header: never share them.
    opts->conn_key = "proxy=" + clientAddrOf(req);
    std::string network = "tcp", address;
    // For TCP the address stays empty, and the dial function then uses the target that the client
    // transport passes in.
    if (unixSocket) network = "unix", address = unixPath;
    auto hdr = std::make_shared<const std::string>(std::move(*header));
    // Zero limits for unix sockets make withTimeouts hand the connection back unwrapped.
    auto settings = std::make_shared<const dialSettings>(
        dialSettings{dialer_, unixSocket ? lib::Duration() : ReadTimeout, unixSocket ? lib::Duration() : WriteTimeout});
    // Most captures are copies or shared pointers, but logger points into this object, so the
    // transport must outlive each dial.
    opts->dial = [hdr, settings, network, address, logger = &logger_, v1 = ProxyProtocol == "v1"](
                     lib::async::Ctx ctx, std::string, std::string target)
        -> lib::async::Task<lib::Result<lib::net::ConnPtr>> {
      lib::Result<lib::net::ConnPtr> conn =
          co_await lib::http::DialStream(ctx, network, address.empty() ? target : address, settings->dialer);
      if (!conn) co_return NewDialError(conn.error());
      if (logger->Enabled(lib::log::Level::kDebug)) {
        // Version 1 is text and loses its line ending for the log; version 2 is binary and is
        // shown in hex.
        const std::string shown = v1 ? std::string(lib::TrimSpace(*hdr)) : lib::HexEncode(*hdr);
        logger->Debug(v1 ? "sending proxy protocol header v1" : "sending proxy protocol header v2",
                      lib::log::String("header", shown));
      }
      // The header has to be the first bytes on the wire, ahead of any TLS or HTTP, so it is
      // written before the connection is handed over. A failure here still counts as a dial error,
      // since the request itself has not been sent. The write timeout applies only after the
      // wrapping below.
      if (lib::Error err = co_await (*conn)->Write(std::span<const char>(*hdr))) {
        (*conn)->Close();
        co_return NewDialError(err);
      }
      co_return withTimeouts(std::move(*conn), *settings);
    };
  } else if (unixSocket) {
    const std::string path = unixPath;
    opts->dial = [path](lib::async::Ctx ctx, std::string, std::string) -> lib::async::Task<lib::Result<lib::net::ConnPtr>> {
      // A named object: g++ 12 mishandles a braced temporary that lives across a co_await.
      static const lib::http::DialerOptions kDefaults;
      lib::Result<lib::net::ConnPtr> conn = co_await lib::http::DialStream(ctx, "unix", path, kDefaults);
      if (!conn) co_return NewDialError(conn.error());
      co_return conn;
    };
    // Pools connections by socket path. Without it, requests with the same URL host but different
    // sockets could be given each other's connections.
    opts->conn_key = "unix=" + path;
  }
  if (serverNamePlaceholders_) {
    Replacer* repl = GetReplacer(req);
    // Expanded for this request alone; without a replacer the configured text is used as it
    // stands.
    opts->tls_server_name = repl ? repl->ReplaceAll(TLS->ServerName, "") : TLS->ServerName;
  }
  opts->tls_h1_only = h1Only;
  // Derived from the request's current context, so values stored earlier, such as the dial info,
  // remain reachable.
  req.SetContext(lib::http::WithClientRequestOptions(req.Context(), std::move(opts)));
  co_return co_await transport_->RoundTrip(req);
}

// Gives an empty string when the variable is missing, but its caller has by then built the header,
// which fails in that case.
std::string HTTPTransport::clientAddrOf(const lib::http::Request& req) {
  const PlaceholderValue* info = GetVar(req, "reverse_proxy.proxy_protocol_info");
  return info != nullptr ? info->String() : std::string();
}

// Turns the client address from the request's variables into an encoded header, text for v1 and
// binary for v2. The address may come with or without a port; without one, port 0 is added.
lib::Result<std::string> HTTPTransport::proxyProtocolHeader(const lib::http::Request& req) const {
  const PlaceholderValue* info = GetVar(req, "reverse_proxy.proxy_protocol_info");
  if (info == nullptr) return lib::Error("failed to get proxy protocol info from context");
  std::string source = info->String();
  std::string host = source;
  if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(source)) {
    host = hp->host;
  } else {
    source = lib::net::JoinHostPort(source, "0");
  }
  // Cuts off an IPv6 zone such as "%eth0" before parsing. Without a percent sign, find returns
  // npos and the whole host is kept.
  host = host.substr(0, host.find('%'));
  std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(host);
  if (!ip) return lib::Error("unexpected remote addr type in proxy protocol info");
  const bool v4 = ip->Is4() || ip->Is4In6();
  // The destination is the unspecified address of the source's family, so both ends of the header
  // agree. An IPv4 address mapped into IPv6 counts as IPv4 here.
  lib::Result<lib::proxyproto::Header> h =
      lib::proxyproto::MakeProxyHeader(source, v4 ? "0.0.0.0:0" : "[::]:0");
  if (!h) return lib::Errorf("unexpected remote addr type in proxy protocol info: %v", h.error());
  if (ProxyProtocol == "v1") {
    h->version = 1;
    return lib::proxyproto::EncodeV1(*h);
  }
  h->version = 2;
  return lib::proxyproto::EncodeV2(*h);
}

// Compares the JSON of this object with that of a fresh one, and answers false if either cannot be
// marshalled. Ask before Provision, which writes defaults into the fields.
bool HTTPTransport::IsEmpty() const {
  HTTPTransport empty;
  lib::Result<std::string> a = lib::json::Marshal(*this);
  lib::Result<std::string> b = lib::json::Marshal(empty);
  return a && b && *a == *b;
}

// ---- transport http { ... } ----

lib::Error readResolvers(ferniconfig::voviridod::Dispenser& d, std::optional<UpstreamResolver>& resolver) {
  // A second resolvers line replaces the addresses of the first instead of adding to them.
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.Err("must specify at least one resolver address");
  if (!resolver) resolver.emplace();
  resolver->Addresses = std::move(args);
  return {};
}

// Reads one transport block into the config fields. Many values are only stored here and judged
// later, when the transport is provisioned: an unknown HTTP version, for instance, parses without
// complaint. Parsing stops at the first error.
lib::Error HTTPTransport::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // "http"
  // Reads one size argument into a field, converting it to that field's own type. msg needs two
  // placeholders, for the text and for the parse error.
  auto bytesArg = [&](std::string_view msg, auto& out) -> lib::Error {
    if (!d.NextArg()) return d.ArgErr();
    lib::Result<uint64_t> n = lib::ParseByteSize(d.Val());
    if (!n) return d.Errf(msg, d.Val(), n.error());
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return {};
  };
  // Creates the settings on first use, so a block that does not mention keep-alive leaves them
  // unset.
  auto keepAlive = [&]() -> KeepAlive& {
    if (!KeepAliveCfg) KeepAliveCfg.emplace();
    return *KeepAliveCfg;
  };
  // Calling this is what turns TLS on, as the rest of the code looks only at whether TLS is set.
  // Each tls_ option that stores its value through it therefore implies "tls".
  auto tls = [&]() -> TLSConfig& {
    if (!TLS) TLS.emplace();
    return *TLS;
  };
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    lib::Error err;
    if (sub == "read_buffer") {
      err = bytesArg("invalid read buffer size '%s': %v", ReadBufferSize);
    } else if (sub == "write_buffer") {
      err = bytesArg("invalid write buffer size '%s': %v", WriteBufferSize);
    } else if (sub == "max_response_header") {
      err = bytesArg("invalid max response header size '%s': %v", MaxResponseHeaderSize);
    } else if (sub == "proxy_protocol") {
      if (!d.NextArg()) return d.ArgErr();
      if (d.Val() != "v1" && d.Val() != "v2") return d.Errf("invalid proxy protocol version '%s'", d.Val());
      ProxyProtocol = d.Val();
    } else if (sub == "dial_timeout") {
      err = d.NextDurationArg(DialTimeout, "bad timeout value '%s': %v");
    } else if (sub == "dial_fallback_delay") {
      err = d.NextDurationArg(FallbackDelay, "bad fallback delay value '%s': %v");
    } else if (sub == "response_header_timeout") {
      err = d.NextDurationArg(ResponseHeaderTimeout, "bad timeout value '%s': %v");
    } else if (sub == "expect_continue_timeout") {
      err = d.NextDurationArg(ExpectContinueTimeout, "bad timeout value '%s': %v");
    } else if (sub == "read_timeout") {
      err = d.NextDurationArg(ReadTimeout, "invalid read timeout duration '%s': %v");
    } else if (sub == "write_timeout") {
      err = d.NextDurationArg(WriteTimeout, "invalid write timeout duration '%s': %v");
    } else if (sub == "resolvers") {
      err = readResolvers(d, Resolver);
    } else if (sub == "versions") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      Versions = std::move(args);
    } else if (sub == "compression") {
      // Only "off" has an effect; otherwise the setting stays unset and the default applies.
      if (d.NextArg() && d.Val() == "off") Compression = false;
    } else if (sub == "max_conns_per_host") {
      err = d.NextIntArg(MaxConnsPerHost, "bad integer value '%s': %v");
    } else if (sub == "keepalive") {
      if (!d.NextArg()) return d.ArgErr();
      // The argument is either "off", which disables reuse, or a duration for how long an idle
      // connection is kept.
      if (d.Val() == "off") {
        keepAlive().Enabled = false;
      } else {
        lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
        if (!v) return d.Errf("bad duration value '%s': %v", d.Val(), v.error());
        keepAlive().IdleConnTimeout = *v;
      }
    } else if (sub == "keepalive_interval") {
      err = d.NextDurationArg(keepAlive().ProbeInterval, "bad interval value '%s': %v");
    } else if (sub == "keepalive_idle_conns") {
      err = d.NextIntArg(keepAlive().MaxIdleConns, "bad integer value '%s': %v");
    } else if (sub == "keepalive_idle_conns_per_host") {
      err = d.NextIntArg(keepAlive().MaxIdleConnsPerHost, "bad integer value '%s': %v");
    } else if (sub == "local_address") {
      if (!d.NextArg()) return d.ArgErr();
      LocalAddress = d.Val();
    } else if (sub == "tls") {
      // A bare "tls" line needs nothing more than the settings to exist.
      tls();
    } else if (sub == "tls_client_auth") {
      std::vector<std::string> args = d.RemainingArgs();
      // One argument names a certificate to be managed automatically, which is refused later when
      // the TLS settings are built; two are a certificate file and its key file.
      if (args.size() == 1) {
        tls().ClientCertificateAutomate = args[0];
      } else if (args.size() == 2) {
        tls().ClientCertificateFile = args[0];
        tls().ClientCertificateKeyFile = args[1];
      } else {
        return d.ArgErr();
      }
    } else if (sub == "tls_insecure_skip_verify") {
      if (d.NextArg()) return d.ArgErr();
      tls().InsecureSkipVerify = true;
    } else if (sub == "tls_timeout") {
      err = d.NextDurationArg(tls().HandshakeTimeout, "bad timeout value '%s': %v");
    } else if (sub == "tls_server_name") {
      if (!d.NextArg()) return d.ArgErr();
      tls().ServerName = d.Val();
    } else if (sub == "tls_renegotiation") {
      if (!d.NextArg()) return d.ArgErr();
      if (d.Val() != "never" && d.Val() != "once" && d.Val() != "freely") return d.ArgErr();
      tls().Renegotiation = d.Val();
    } else if (sub == "tls_except_ports") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      tls().ExceptPorts = std::move(args);
    } else if (sub == "tls_curves") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      tls().Curves = std::move(args);
    } else if (sub == "tls_trusted_ca_certs") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      // Looks at TLS directly rather than through tls(), which would create the settings just to
      // inspect them.
      if (TLS && !TLS->CARaw.empty()) return d.Err("cannot specify both 'tls_trust_pool' and 'tls_trusted_ca_certs");
      tls().RootCAPEMFiles = std::move(args);
    } else if (sub == "network_proxy") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      // The named module parses its own arguments from the same dispenser, and is then turned back
      // into JSON for NetworkProxyRaw.
      lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, "ferni.network_proxy." + name);
      if (!mod) return mod.error();
      lib::Result<std::string> json = MarshalModule(**mod);
      if (!json) return json.error();
      std::string out = "{\"from\":" + lib::Sprintf("%q", name);
      // Splices the module's fields in after "from": {"a":1} loses its braces and gives
      // {"from":"name","a":1}. A length of 2 is the empty object "{}", which adds nothing and must
      // not leave a trailing comma.
      if (json->size() > 2) out += "," + json->substr(1, json->size() - 2);
      NetworkProxyRaw = lib::json::RawJSON(out + "}");
    } else if (sub == "forward_proxy_url") {
      lib::log::Log().Warn("The 'forward_proxy_url' field is deprecated. Use 'network_proxy <url>' instead.");
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<std::string> url = lib::json::Marshal(d.Val());
      if (!url) return url.error();
      // Writes the same field as network_proxy, so whichever of the two lines comes last takes
      // effect.
      NetworkProxyRaw = lib::json::RawJSON("{\"from\":\"url\",\"url\":" + *url + "}");
    } else if (sub == "tls_trust_pool") {
      return d.Errf("%s: trust pool modules are not available to upstream connections yet", sub);
    } else {
      return d.Errf("unrecognized subdirective %s", sub);
    }
    // Collects the errors that the helpers above left in err, so those branches need no return of
    // their own.
    if (err) return err;
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy

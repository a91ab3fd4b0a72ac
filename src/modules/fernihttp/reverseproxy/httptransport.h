// The HTTP transport of the reverse proxy ("http.reverse_proxy.transport.http"):
// the shared HTTP client's transport (pooled HTTP/1.1, HTTP/2 over TLS,
// cleartext HTTP/2, or HTTP/3 over QUIC alone) set up from the proxy's
// settings, dialing the socket the proxy chose for each request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/ctx.h"
#include "lib/dns/resolver.h"
#include "lib/http/client/h3_transport.h"
#include "lib/http/client/transport.h"
#include "lib/json/record.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

struct TLSConfig {
  lib::json::RawJSON CARaw;                       // "ca"
  std::vector<std::string> RootCAPool;            // "root_ca_pool"
  std::vector<std::string> RootCAPEMFiles;        // "root_ca_pem_files"
  std::string ClientCertificateFile;              // "client_certificate_file"
  std::string ClientCertificateKeyFile;           // "client_certificate_key_file"
  std::string ClientCertificateAutomate;          // "client_certificate_automate"
  bool InsecureSkipVerify = false;                // "insecure_skip_verify"
  lib::Duration HandshakeTimeout;                 // "handshake_timeout"
  std::string ServerName;                         // "server_name"
  std::string Renegotiation;                      // "renegotiation"
  std::vector<std::string> ExceptPorts;           // "except_ports"
  std::vector<std::string> Curves;                // "curves"

  // The client settings these make; nullopt when nothing is set.
  lib::Result<std::optional<lib::tls::ClientSettings>> MakeTLSClientConfig() const;
};
FERNI_JSON_FIELDS(TLSConfig, (CARaw, "ca", omitempty, module("tls.ca_pool.source", "provider")),
                  (RootCAPool, "root_ca_pool", omitempty), (RootCAPEMFiles, "root_ca_pem_files", omitempty),
                  (ClientCertificateFile, "client_certificate_file", omitempty),
                  (ClientCertificateKeyFile, "client_certificate_key_file", omitempty),
                  (ClientCertificateAutomate, "client_certificate_automate", omitempty),
                  (InsecureSkipVerify, "insecure_skip_verify", omitempty),
                  (HandshakeTimeout, "handshake_timeout", omitempty), (ServerName, "server_name", omitempty),
                  (Renegotiation, "renegotiation", omitempty), (ExceptPorts, "except_ports", omitempty),
                  (Curves, "curves", omitempty));

struct KeepAlive {
  std::optional<bool> Enabled;        // "enabled"
  lib::Duration ProbeInterval;        // "probe_interval"
  int MaxIdleConns = 0;               // "max_idle_conns"
  int MaxIdleConnsPerHost = 0;        // "max_idle_conns_per_host"
  lib::Duration IdleConnTimeout;      // "idle_timeout"
};
FERNI_JSON_FIELDS(KeepAlive, (Enabled, "enabled", omitempty), (ProbeInterval, "probe_interval", omitempty),
                  (MaxIdleConns, "max_idle_conns", omitempty),
                  (MaxIdleConnsPerHost, "max_idle_conns_per_host", omitempty),
                  (IdleConnTimeout, "idle_timeout", omitempty));

// DNS servers to ask for upstream names instead of the system's resolver.
struct UpstreamResolver {
  std::vector<std::string> Addresses;  // "addresses"

  // Parses Addresses (default network "udp", default port 53) into
  // servers; an empty list is refused, since it leaves nothing to ask.
  lib::Error ParseAddresses();
  // A stub resolver over the parsed servers whose connections are opened
  // with this timeout (zero: none but the lookup's own) and fallback delay
  // between address families (zero: the dialer's default).
  std::shared_ptr<lib::dns::Resolver> NewResolver(lib::Duration dialTimeout, lib::Duration fallbackDelay = {}) const;

  std::vector<lib::dns::Server> servers;  // from ParseAddresses
};
FERNI_JSON_FIELDS(UpstreamResolver, (Addresses, "addresses", omitempty));

// A "resolvers <addresses...>" line of a block: replaces the addresses.
lib::Error readResolvers(ferniconfig::voviridod::Dispenser& d, std::optional<UpstreamResolver>& resolver);

class HTTPTransport final : public Module,
                            public Provisioner,
                            public CleanerUpper,
                            public RoundTripper,
                            public TLSTransport,
                            public H2CTransport,
                            public RequestHeaderOpsTransport,
                            public ProxyProtocolTransport,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  std::optional<UpstreamResolver> Resolver;   // "resolver"
  std::optional<TLSConfig> TLS;               // "tls"
  std::optional<KeepAlive> KeepAliveCfg;      // "keep_alive"
  std::optional<bool> Compression;            // "compression"
  int MaxConnsPerHost = 0;                    // "max_conns_per_host"
  std::string ProxyProtocol;                  // "proxy_protocol"
  std::string ForwardProxyURL;                // "forward_proxy_url"
  lib::Duration DialTimeout;                  // "dial_timeout"
  lib::Duration FallbackDelay;                // "dial_fallback_delay"
  lib::Duration ResponseHeaderTimeout;        // "response_header_timeout"
  lib::Duration ExpectContinueTimeout;        // "expect_continue_timeout"
  int64_t MaxResponseHeaderSize = 0;          // "max_response_header_size"
  int WriteBufferSize = 0;                    // "write_buffer_size"
  int ReadBufferSize = 0;                     // "read_buffer_size"
  lib::Duration ReadTimeout;                  // "read_timeout"
  lib::Duration WriteTimeout;                 // "write_timeout"
  std::vector<std::string> Versions;          // "versions"
  std::string LocalAddress;                   // "local_address"
  lib::json::RawJSON NetworkProxyRaw;         // "network_proxy"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Cleanup() override;
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> RoundTrip(lib::http::Request& req) override;
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  bool TLSEnabled() const override { return TLS.has_value(); }
  void EnableTLS() override {
    if (!TLS) TLS.emplace();
  }
  void EnableH2C() override { Versions = {"h2c", "2"}; }
  bool ProxyProtocolEnabled() const override { return !ProxyProtocol.empty(); }
  std::optional<headers::HeaderOps> RequestHeaderOps() const override;

  // Fills an empty URL scheme: "https" with TLS (unless the port is
  // excepted), else "http".
  void SetScheme(lib::http::Request& req) const;
  bool shouldUseTLS(const lib::http::Request& req) const;
  // Builds the client transport options from the settings.
  lib::Result<lib::http::TransportOptions> NewTransportOptions(Context& ctx);
  // Whether every setting has its zero value (the directive leaves such a
  // transport out of the JSON).
  bool IsEmpty() const;

  std::shared_ptr<lib::http::Transport> transport() const { return transport_; }
  // With versions ["3"]: the transport every request goes through.
  std::shared_ptr<lib::http::H3Transport> h3Transport() const { return h3Transport_; }

  // The PROXY header for the request's client, in the configured version.
  lib::Result<std::string> proxyProtocolHeader(const lib::http::Request& req) const;
  static std::string clientAddrOf(const lib::http::Request& req);

 private:
  lib::http::DialerOptions dialer_;
  std::shared_ptr<Module> networkProxy_;
  // The HTTP/3 transport's settings, from the client transport's.
  lib::http::H3TransportOptions newH3TransportOptions(const lib::http::TransportOptions& o) const;

  std::shared_ptr<lib::http::Transport> transport_;
  std::shared_ptr<lib::http::H3Transport> h3Transport_;
  // RoundTrip for a request that needs options of its own (a dial to a
  // unix socket or with a PROXY header, HTTP/1.1 only, a server name).
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> roundTripWithOptions(lib::http::Request& req,
                                                                             std::string unixPath, bool h1Only);
  std::shared_ptr<lib::dns::Resolver> resolver_;  // with `resolver` set
  bool serverNamePlaceholders_ = false;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(HTTPTransport, (Resolver, "resolver", omitempty), (TLS, "tls", omitempty),
                  (KeepAliveCfg, "keep_alive", omitempty), (Compression, "compression", omitempty),
                  (MaxConnsPerHost, "max_conns_per_host", omitempty), (ProxyProtocol, "proxy_protocol", omitempty),
                  (ForwardProxyURL, "forward_proxy_url", omitempty), (DialTimeout, "dial_timeout", omitempty),
                  (FallbackDelay, "dial_fallback_delay", omitempty),
                  (ResponseHeaderTimeout, "response_header_timeout", omitempty),
                  (ExpectContinueTimeout, "expect_continue_timeout", omitempty),
                  (MaxResponseHeaderSize, "max_response_header_size", omitempty),
                  (WriteBufferSize, "write_buffer_size", omitempty), (ReadBufferSize, "read_buffer_size", omitempty),
                  (ReadTimeout, "read_timeout", omitempty), (WriteTimeout, "write_timeout", omitempty),
                  (Versions, "versions", omitempty), (LocalAddress, "local_address", omitempty),
                  (NetworkProxyRaw, "network_proxy", omitempty, module("ferni.network_proxy", "from")));

// The chosen upstream of a request, for the transport to dial (set on the
// upstream request's context only when it is not plain TCP).
extern const lib::async::Key<const DialInfo*> kDialInfoCtxKey;

}  // namespace ferni::fernihttp::reverseproxy

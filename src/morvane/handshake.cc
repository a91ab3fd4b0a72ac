// Choosing the certificate for a TLS handshake from the cache.
#include "lib/base/format.h"
#include "lib/net/conn.h"
#include "lib/net/host_port.h"
#include "lib/time/clock.h"
#include "morvane/config.h"

namespace ferni::morvane {

namespace log = lib::log;

namespace {

// The first choice that the client supports and that is valid now; else the
// last supported one; else the first.
const Certificate& defaultCertificateSelector(const lib::tls::ClientHelloInfo& hello,
                                              const std::vector<Certificate>& choices) {
  // A lone certificate is returned without a look at client support or dates, so an expired one is
  // still offered.
  if (choices.size() == 1) return choices.front();
  const lib::Time now = lib::Now();
  const Certificate* best = &choices.front();
  for (const Certificate& choice : choices) {
    if (hello.SupportsCertificate(*choice.tls)) continue;
    best = &choice;
    // Both bounds are strict. With A unsupported, B supported but expired and C supported and
    // valid, best moves to B and then C is returned; if C were expired too, the loop would end
    // with C as best.
    if (now.After(choice.Leaf().NotBefore()) && now.Before(choice.ExpiresAt())) return choice;
  }
  return *best;
}

// The local IP of the connection, without port or IPv6 zone.
std::string localIPFromConn(const lib::net::Conn* conn) {
  // Without a connection the result is empty, which the caller takes as having no address to look
  // up.
  if (!conn) return {};
  std::string host = conn->LocalAddr();
  if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(host)) host = std::move(hp->host);
  // An address that does not split is used whole. "fe80::1%eth0" becomes "fe80::1"; without a '%',
  // find gives npos and substr keeps everything.
  return host.substr(0, host.find('%'));
}

}  // namespace

// Writes *out only when it returns true. The selector's result refers into the local choices, so
// it is copied out before they go away.
bool Config::selectCert(const lib::tls::ClientHelloInfo& hello, std::string_view name, Certificate* out) const {
  const log::Logger logger = this->logger().Named("handshake");
  std::vector<Certificate> choices = certCache_->getAllMatchingCerts(name);
  if (choices.empty()) {
    logger.Debug("no matching certificates and no custom selection logic", log::String("identifier", name));
    return false;
  }
  logger.Debug("choosing certificate", log::String("identifier", name),
               log::Int("num_choices", static_cast<int64_t>(choices.size())));
  *out = defaultCertificateSelector(hello, choices);
  return true;
}

Task<Result<CertifiedKeyPtr>> Config::GetCertificate(const lib::tls::ClientHelloInfo& hello) {
  const std::string name = normalizedName(hello.server_name);
  Certificate cert;
  if (!name.empty()) {
    // The first form with any match ends the search, even if its certificate is expired and a
    // later form has a valid one. The local IP is tried only when the client sent no usable name.
    for (const std::string& form : nameAndWildcards(name))
      if (selectCert(hello, form, &cert)) co_return cert.tls;
  } else if (std::string ip = localIPFromConn(hello.conn); !ip.empty() && selectCert(hello, ip, &cert)) {
    co_return cert.tls;
  }
  logger().Named("handshake").Debug("no certificate matching TLS ClientHello",
                                    log::String("server_name", hello.server_name),
                                    log::String("remote", hello.conn ? hello.conn->RemoteAddr() : std::string()),
                                    log::String("identifier", name));
  co_return lib::Errorf("no certificate available for '%s'", name);
}

}  // namespace ferni::morvane
